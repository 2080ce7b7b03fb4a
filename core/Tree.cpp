#include "Tree.h"

#include "Text.h"

#include <vector>

namespace core {

namespace {

bool missing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

/* The entries of a directory but "." and "..": (name, is a directory that is no link). */
bool listDirectory(const std::string& path, std::vector<std::pair<std::string, bool>>& entries) {
    WIN32_FIND_DATAW data = {};
    const HANDLE search = FindFirstFileW(toWide(path + "\\*").c_str(), &data);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..")
            continue;
        const bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                               (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        entries.push_back({toNarrow(name), directory});
    } while (FindNextFileW(search, &data));
    FindClose(search);
    return true;
}

} // namespace

Tree::Tree(const std::string& root, bool installed) : m_root(root) {
    m_confined.add(root.c_str(), installed);
}

EntryStatus Tree::status(const std::string& path) const {
    return entryStatus(path);
}

Failure Tree::removeFile(const std::string& path, Fault fault) const {
    if (DeleteFileW(toWide(path).c_str()) || missing(GetLastError()))
        return Failure();
    return failureNow(fault, path);
}

Failure Tree::rename(const std::string& from, const std::string& to, Fault fault) const {
    if (MoveFileExW(toWide(from).c_str(), toWide(to).c_str(), 0))
        return Failure();
    return failureNow(fault, from, to);
}

Failure Tree::replace(const std::string& from, const std::string& to, Fault fault) const {
    if (MoveFileExW(toWide(from).c_str(), toWide(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return Failure();
    return failureNow(fault, from, to);
}

Failure Tree::removeDirectory(const std::string& path, Fault fault) const {
    if (RemoveDirectoryW(toWide(path).c_str()) || missing(GetLastError()))
        return Failure();
    return failureNow(fault, path);
}

Failure Tree::removeAll(const std::string& path, Fault fault, bool keepRoot) const {
    std::vector<std::pair<std::string, bool>> entries;
    if (!listDirectory(path, entries)) {
        if (missing(GetLastError()))
            return Failure();
        return failureNow(fault, path);
    }
    for (const auto& [name, directory] : entries) {
        const std::string entry = path + "\\" + name;
        const Failure failed = directory ? removeAll(entry, fault) : removeFile(entry, fault);
        if (failed.failed())
            return failed;
    }
    return keepRoot ? Failure() : removeDirectory(path, fault);
}

Failure Tree::flush(const std::string& path, Fault fault) const {
    if (FlushEntryW(toWide(path).c_str()))
        return Failure();
    return failureNow(fault, path);
}

Failure Tree::makeDirectory(const std::string& path, Fault fault) const {
    if (CreateDirectoryW(toWide(path).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
        return Failure();
    return failureNow(fault, path);
}

} // namespace core
