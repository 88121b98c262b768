// The folder layout file of a LysKOM service: a text file named after the
// service that files new conferences into folders.
//
//   [Folder name]
//   Conference name<TAB>*      ; "*": join at once
//   ; comment, blank lines and lines starting with a blank are ignored
#pragma once

#include <string>

namespace store {

// Path of the layout file of a service inside `dir`, or "" when the service
// name cannot name a file there: the name comes from the user or from an
// import file, so it must not climb out of the folder (no "..", no path
// separators, no control characters, not empty).
std::string LayoutFilePath(const std::string& dir, const std::string& serviceName);

// Looks the conference up (letter case ignored) in the layout file. Returns
// true with its section's folder name and the join mark when listed; false
// when it is not listed or the file is missing or unreadable.
bool FindLayoutEntry(const std::string& path, const std::string& confName, std::string& folder,
                     bool& join);

}  // namespace store
