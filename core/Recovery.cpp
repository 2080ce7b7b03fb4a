#include "Recovery.h"

#include "EntryPath.h"
#include "Identity.h"
#include "Text.h"

#include <algorithm>
#include <set>

namespace core {

namespace {

const Journal::Record* firstRecord(const std::vector<Journal::Record>& records, char type) {
    for (const Journal::Record& record : records)
        if (record.type == type)
            return &record;
    return nullptr;
}

std::string field(const Journal::Record* record, std::size_t index) {
    return record != nullptr ? fieldOf(*record, index) : std::string();
}

std::string lastStep(const std::vector<Journal::Record>& records) {
    for (auto it = records.rbegin(); it != records.rend(); ++it)
        if (it->type == 'G')
            return fieldOf(*it, 0);
    return std::string();
}

/* One R record: the backup is the update's while it is still the file recorded. */
void findBackup(ApplyFindings& found, const std::string& identity, const std::string& path) {
    const std::string backup = path + found.extension;
    if (!identity.empty() && entryIdentity(backup) == identity) {
        found.files.push_back(path);
        found.backups[path] = {backup, identity};
    } else if (!identity.empty() && entryIdentity(path) == identity) {
        // Not renamed yet, or renamed back by a rollback: still the installed file.
    } else if (found.committing) {
        // The commit deleted the backup already; the file is the new one.
        found.files.push_back(path);
    }
}

} // namespace

ApplyFindings findApplied(const std::vector<Journal::Record>& records,
                          const std::string& defaultExtension) {
    ApplyFindings found;
    std::set<std::string> directories;
    found.installed = field(firstRecord(records, 'I'), 0);
    found.staging = field(firstRecord(records, 'S'), 0);
    found.fileRef = field(firstRecord(records, 'F'), 0);
    const Journal::Record* options = firstRecord(records, 'O');
    found.rollbackOn = field(options, 0) != "0";
    found.extension = field(options, 1).empty() ? defaultExtension : field(options, 1);
    found.committing = lastStep(records) == "commit";
    // A file a record at most: the files' vector is made once.
    found.files.reserve(static_cast<std::size_t>(
        std::count_if(records.begin(), records.end(), [](const Journal::Record& record) {
            return record.type == 'R' || record.type == 'X' || record.type == 'N';
        })));
    for (const Journal::Record& record : records) {
        switch (record.type) {
        case 'K':
            found.directories.push_back(fieldOf(record, 0));
            break;
        case 'Y':
            found.temporaries.push_back(fieldOf(record, 0));
            break;
        case 'R':
            ++found.replaced;
            directories.insert(parentOf(fieldOf(record, 1)));
            findBackup(found, fieldOf(record, 0), fieldOf(record, 1));
            break;
        case 'X': {
            ++found.replaced;
            const std::string identity = fieldOf(record, 0);
            const std::string path = fieldOf(record, 1);
            directories.insert(parentOf(path));
            if (!identity.empty() && entryIdentity(path) == identity)
                break; // the replaced file, not deleted yet
            if (found.committing || entryPresent(path))
                found.files.push_back(path);
            break;
        }
        case 'N': {
            ++found.created;
            // Nothing had that name when the update wrote the record: whatever has it now is
            // the update's copy, whole or, on a system whose copy writes in place, cut.
            const std::string path = fieldOf(record, 0);
            directories.insert(parentOf(path));
            if (found.committing || entryPresent(path))
                found.files.push_back(path);
            break;
        }
        default:
            break;
        }
    }
    found.copyDirectories.assign(directories.begin(), directories.end());
    return found;
}

void removeCopyLeftovers(const std::vector<std::string>& directories) {
    for (const std::string& directory : directories) {
        std::vector<std::string> leftovers;
        WIN32_FIND_DATAW data = {};
        const HANDLE search = FindFirstFileW(toWide(directory + "\\*").c_str(), &data);
        if (search == INVALID_HANDLE_VALUE)
            continue;
        do {
            const std::string name = toNarrow(data.cFileName);
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
                (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
                if (name.rfind(".cvcopy-", 0) == 0 || name.rfind(".cvlink-", 0) == 0)
                    leftovers.push_back(directory + "\\" + name);
        } while (FindNextFileW(search, &data));
        FindClose(search);
        for (const std::string& leftover : leftovers)
            DeleteFileW(toWide(leftover).c_str());
    }
}

PrepareFindings findPrepared(const std::vector<Journal::Record>& records) {
    PrepareFindings found;
    for (const char type : {'S', 'P'}) {
        const std::string root = field(firstRecord(records, type), 0);
        if (!root.empty())
            found.roots.push_back(root);
    }
    for (const Journal::Record& record : records) {
        const std::string first = fieldOf(record, 0);
        const std::string second = fieldOf(record, 1);
        if (record.type == 'K') {
            found.directories.push_back(first);
        } else if (record.type == 'Y') {
            found.temporaries.push_back(first);
        } else if (record.type == 'M' || record.type == 'W') {
            if (record.type == 'M')
                ++found.moved;
            // A package file goes back to its package; a staged file set aside goes back to
            // its name, once the package file that took it has gone.
            const bool moved = record.type == 'W' ? entryPresent(second)
                                                  : !entryPresent(first) && entryPresent(second);
            if (moved)
                found.moves.push_back({first, second});
            if (record.type == 'W' && entryPresent(second))
                found.asides.push_back(second);
        }
    }
    return found;
}

} // namespace core
