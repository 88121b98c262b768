// The store's text collation: a fixed ISO 8859-1 order with Swedish letters.
//
// Every record-ordered index of a database (service names, local users,
// persons, folders, conferences, subjects, send lists) was sorted with this
// order when it was written, so it must never change: a different order
// makes the engine's index searches miss rows that are there. It never looks
// at the process locale.
#pragma once

#include <cstddef>

namespace store {

// Compares two NUL-terminated ISO 8859-1 texts of at most na / nb bytes.
// Order: letters by their base letter (a..z, then å ä ö; accented letters
// with their base, æ with ä, ø with ö, ü with y), blanks and punctuation
// before digits before letters; then accents; then case (lower first); then
// the raw bytes; a text that is a prefix of the other comes first.
// Result: negative, zero or positive.
int CollateText(const char* a, size_t na, const char* b, size_t nb);

// Lower-cases an ISO 8859-1 byte (A-Z and À-Þ except ×).
unsigned char FoldLatin1(unsigned char c);

}  // namespace store
