/* Reference-file entries are joined to a root by plain concatenation. An entry from a
   package must not be able to name anything outside that root. */
#ifndef CORVANE_ENTRYPATH_H
#define CORVANE_ENTRYPATH_H

#include <set>
#include <string>

/* True when root + entry names the root itself or something below it: the root is not
   empty (joined to an empty root, "\sub\b.txt" names the top of the drive), and the entry
   starts with a separator ("\" or "/", both separate levels on the file system), has no ".."
   level and no drive ("X:") level, and holds no NUL byte. The empty entry names the root
   itself, which only a directory entry may do. */
bool entryStaysInRoot(const std::string& root, const std::string& entry, bool isDirectory);

/* The directory that holds an entry: its path up to its last backslash (empty without one). */
std::string parentOf(const std::string& path);

/* The number of levels of an entry below its root: "\\a\\b.txt" has two. */
int entryLevels(const std::string& entry);

/* The one rule about links in a staged tree, which checkDataMaj, prepareMaj and applyCopyMaj
   all apply through this guard: an entry may be a link itself (a file entry, installed as the
   same link with the same target text, never followed, as cp -a, rsync -a and dpkg do; its
   target may point anywhere, since installing it writes nothing there), but no directory
   level between the root and the entry may be one: "\lnk\passwd" with lnk pointing at
   another tree would carry the entry out of its root although its text stays in. The guard
   looks at each level once per walk. */
class LinkGuard {
  public:
    explicit LinkGuard(const std::string& root) : m_sRoot(root) {}

    /* True when no directory level of the entry below the root is a link. */
    bool staysOffLinks(const std::string& entry);

  private:
    /* A plain level is kept for the next entries, which share directories. */
    bool isLink(const std::string& relative);

    std::string m_sRoot;
    std::set<std::string> m_sPlainLevels;
};

/* The trees of one call, confined for as long as the object lives: every move, copy, create and
   delete below a root resolves beneath it when it is made, and a level below the root that is
   a link makes the call fail (ERROR_CANT_RESOLVE_FILENAME; see isLinkRefusal). */
class ConfinedTrees {
  public:
    ConfinedTrees() = default;
    ~ConfinedTrees();
    /* An installed tree keeps the directory links it had before the update: they are
       followed; links made since are not. */
    void add(const char* root, bool installed = false);

  private:
    ConfinedTrees(const ConfinedTrees&) = delete;
    ConfinedTrees& operator=(const ConfinedTrees&) = delete;
    int m_count = 0;
};

/* True when the primitive that just failed was refused because a level of its path below a
   confined root is a link. */
bool isLinkRefusal();

#endif
