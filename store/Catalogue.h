// The store's catalogue and the pure rules it writes into files: table
// names, the record comparison of record-ordered relations, the conference
// name hash, person keys and display names.
#pragma once

#include <cstdint>
#include <string>

namespace store {

// Name of a table as the engine's traces and the tools show it: 0 "free",
// 1..22 the catalogue names, -1 "all", anything else "?".
const char* TableName(int table);
// Catalogue name of every table 1..27 (including those the traces do not
// name); nullptr outside.
const char* CatalogueName(int table);

// The store's record comparison (negative, zero, positive) for a child row
// of `table` under key `key`; only the sign counts.
int CompareRecords(int table, int key, const unsigned char* a, int la, const unsigned char* b,
                   int lb);
// How many leading bytes of a row CompareRecords reads for `table` and
// `key`; 0 where it compares whole rows.
int RecordKeyBytes(int table, int key);

// Conference name hash, written into every conference row (offset 16) and
// used as its index key: (hash * 64 + signed byte) mod 1030301 per byte.
int32_t NameHash(const char* name, size_t cap);

// Sets the numeric-key flag and server number of a person record from its
// key text: an all-digit text (the empty text included) whose value fits a
// signed 32-bit number is numeric; anything else is a text key.
void NormalizeUserKey(unsigned char* user);

// Whether two person rows carry the same key text, ASCII case aside.
bool SameUserKey(const unsigned char* a, const unsigned char* b);

// Blanks the password bytes a row of the table holds (a local user's
// password, the server password of an own person) so that a dump or a
// trace can show the rest of the row; other rows are left as they are.
void BlankSecrets(int table, unsigned char* row, int len);

// The text by which a person is shown everywhere.
std::string UserDisplayName(const unsigned char* user);

}  // namespace store
