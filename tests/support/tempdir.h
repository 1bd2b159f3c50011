// Folders and files of a test's own: a folder made empty, a tree removed with everything in it,
// small files written and read back. Narrow paths are ANSI, as the A calls take them.
#pragma once
#include <string>

namespace tst {

// The temporary folder (%TEMP%), with a trailing backslash.
std::wstring tempFolder();
std::string tempFolderA();

// Deletes a folder and everything below it: read-only entries too, and trees deeper than
// MAX_PATH when the path is a full one.
void removeTree(const std::wstring& dir);
void removeTree(const std::string& dir);

// Makes `dir` an empty folder: what is left there from an earlier run is removed first.
// False when the folder cannot be created.
bool freshFolder(const std::wstring& dir);
bool freshFolder(const std::string& dir);

// Creates or replaces the file with exactly `bytes`; false when it cannot be written.
bool writeFile(const std::wstring& path, const std::string& bytes);
bool writeFile(const std::string& path, const std::string& bytes);
// The file's bytes; "<absent>" when it cannot be opened.
std::string readFile(const std::wstring& path);
std::string readFile(const std::string& path);
// A file or folder is there.
bool exists(const std::wstring& path);
bool exists(const std::string& path);

} // namespace tst
