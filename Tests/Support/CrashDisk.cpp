/*
 * Records what a program's durable writers do to files under one folder, and keeps the crash
 * states a kill or a power cut could leave at each step. The static call wrappers find the one
 * live CrashDisk through s_current and pass every call through to the system. While armed, they
 * also update an in-memory model: inodes with live and synced bytes, maps of live names and synced
 * names, and, for each file system, a queue of name changes that are not on the disk yet. Before
 * each write, sync, rename and user action, crashPoint() takes snapshots of that model, and keep()
 * stores each distinct snapshot once. Public methods and wrappers take m_mutex; the private
 * helpers expect it to be held already.
 */
#include "CrashDisk.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// "a/b/c" gives "a/b"; a bare "c" gives "", the followed folder itself, which matches the ""
// convention of setRefused() and setSyncFails().
QString folderOf(const QString &relativePath) {
    const qsizetype slash = relativePath.lastIndexOf(u'/');
    return slash < 0 ? QString() : relativePath.left(slash);
}

// lastIndexOf() gives -1 when there is no slash, so mid(0) returns the whole path; "a/b" gives
// "b".
QString nameOf(const QString &relativePath) {
    return relativePath.mid(relativePath.lastIndexOf(u'/') + 1);
}

} // namespace

// The folder is kept absolute and cleaned so that relative() can compare decoded system paths with
// it by prefix. Registering as s_current is what makes the static wrappers start recording.
CrashDisk::CrashDisk(QString folder) : m_folder(QDir::cleanPath(QFileInfo(folder).absoluteFilePath())) {
    Q_ASSERT(!s_current);
    s_current = this;
}

// Once s_current is null, every wrapper falls straight through to the system's own call.
CrashDisk::~CrashDisk() {
    std::lock_guard lock(m_mutex);
    s_current = nullptr;
}

// The function-local static table is built once and shared by every writer that takes calls().
const DurableFile::Calls &CrashDisk::calls() {
    static const DurableFile::Calls table{&CrashDisk::open,  &CrashDisk::write,  &CrashDisk::fsync, &CrashDisk::fchmod,
                                          &CrashDisk::close, &CrashDisk::rename, &CrashDisk::unlink};
    return table;
}

// Clears only the model of files, names and links. Refusals, sync failures, file systems, in-order
// marks, recorded states, seen hashes, the point count and the keyring all carry over into a
// second arm().
void CrashDisk::arm(std::function<quint64()> serviceVersion) {
    std::lock_guard lock(m_mutex);
    m_serviceVersion = std::move(serviceVersion);
    m_inodes.clear();
    m_liveNames.clear();
    m_syncedNames.clear();
    m_links.clear();
    m_movedAway.clear();
    m_unsyncedNames.clear();
    m_renamesOnto.clear();
    m_mostNotOnDisk.clear();
    // lstat() is used so that links are not followed: a link is recorded by its target only and
    // never becomes a file. Each regular file becomes an inode whose live and synced bytes are
    // both its current contents, under both maps, so a power cut right away keeps it.
    QDirIterator it(m_folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The + 1 strips the slash after the folder, e.g. "<folder>/a/b" gives "a/b".
        const QString relativePath = path.mid(m_folder.size() + 1);
        const QByteArray encoded = QFile::encodeName(path);
        struct stat info {};
        if (::lstat(encoded.constData(), &info) != 0)
            continue;
        if (S_ISLNK(info.st_mode)) {
            // readlink() does not end the target with a NUL, so only length bytes are taken. A
            // failed or empty read leaves the link out.
            QByteArray target(PATH_MAX, Qt::Uninitialized);
            const ssize_t length = ::readlink(encoded.constData(), target.data(), size_t(target.size()));
            if (length > 0)
                m_links.insert(relativePath, QFile::decodeName(target.left(length)));
            continue;
        }
        QFile file(path);
        // Sockets, pipes and unreadable files are left out of the model.
        if (!S_ISREG(info.st_mode) || !file.open(QIODevice::ReadOnly))
            continue;
        const int inode = m_nextInode++;
        const QByteArray bytes = file.readAll();
        m_inodes.insert(inode, Inode{bytes, bytes});
        m_liveNames.insert(relativePath, inode);
        m_syncedNames.insert(relativePath, inode);
    }
    m_armed = true;
}

// The last crash point must come before m_armed is cleared, since crashPoint() does nothing when
// unarmed.
void CrashDisk::disarm() {
    std::lock_guard lock(m_mutex);
    crashPoint(QStringLiteral("the end of the scenario"));
    m_armed = false;
}

void CrashDisk::setRefused(const QString &folder, bool refused) {
    std::lock_guard lock(m_mutex);
    if (refused)
        m_refused.insert(folder);
    else
        m_refused.remove(folder);
}

void CrashDisk::setSyncFails(const QString &folder, bool fails) {
    std::lock_guard lock(m_mutex);
    if (fails)
        m_syncFails.insert(folder);
    else
        m_syncFails.remove(folder);
}

void CrashDisk::setOwnFileSystem(const QString &folder) {
    std::lock_guard lock(m_mutex);
    m_ownFileSystems.insert(folder);
}

// The mark is keyed by the file system that holds the folder when this is called.
// setOwnFileSystem("m") must therefore come first; otherwise setCommitsInOrder("m", true) marks
// "", the followed folder's file system.
void CrashDisk::setCommitsInOrder(const QString &folder, bool inOrder) {
    std::lock_guard lock(m_mutex);
    if (inOrder)
        m_inOrder.insert(fileSystemOf(folder));
    else
        m_inOrder.remove(fileSystemOf(folder));
}

// When a disk is current and both paths are the followed folder or lie inside it, the modelled
// file systems decide. In every other case, two successful stat() calls with equal st_dev decide,
// and a failed stat() gives false.
bool CrashDisk::sameFileSystem(const QString &first, const QString &second) {
    if (CrashDisk *disk = s_current) {
        std::lock_guard lock(disk->m_mutex);
        const auto inside = [disk](const QString &folder) -> std::optional<QString> {
            const QString clean = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
            if (clean == disk->m_folder)
                return QString();
            return disk->relative(QFile::encodeName(clean).constData());
        };
        const std::optional<QString> a = inside(first);
        const std::optional<QString> b = inside(second);
        if (a && b)
            return disk->fileSystemOf(*a) == disk->fileSystemOf(*b);
    }
    struct stat a {}, b {};
    return ::stat(QFile::encodeName(first).constData(), &a) == 0 &&
           ::stat(QFile::encodeName(second).constData(), &b) == 0 && a.st_dev == b.st_dev;
}

// The longest match wins for nested file systems: with "a" and "a/b" both their own, "a/b/c" gives
// "a/b". The slash keeps "ab/c" from matching "a". With no match, the result is "".
QString CrashDisk::fileSystemOf(const QString &folder) const {
    QString found;
    for (const QString &own : m_ownFileSystems) {
        if ((folder == own || folder.startsWith(own + u'/')) && own.size() > found.size())
            found = own;
    }
    return found;
}

// The claim count is part of each state's hash, so the same files before and after a claim are
// kept as two states.
void CrashDisk::durableClaimed() {
    std::lock_guard lock(m_mutex);
    ++m_claims;
}

int CrashDisk::renamesOnto(const QString &relativePath) const {
    std::lock_guard lock(m_mutex);
    return m_renamesOnto.value(relativePath);
}

int CrashDisk::mostRenamesOntoNotOnDisk(const QString &relativePath) const {
    std::lock_guard lock(m_mutex);
    return m_mostNotOnDisk.value(relativePath);
}

// The crash point comes before the link exists. The link is then made on the real disk and in
// m_links at once, so every later state holds it with no sync.
void CrashDisk::link(const QString &target, const QString &relativePath) {
    std::lock_guard lock(m_mutex);
    crashPoint(QStringLiteral("the link %1 made to %2").arg(relativePath, target));
    if (!QFile::link(target, m_folder + u'/' + relativePath))
        qFatal("Cannot link %s", qPrintable(relativePath));
    m_links.insert(relativePath, target);
}

// Moves the real folder, then rewrites every name under it in both name maps and in the pending
// queues. For example, with from "a" and to "b", "a/x" becomes "b/x", so a later sync of "b"
// matches the change.
void CrashDisk::moveFolder(const QString &from, const QString &to) {
    std::lock_guard lock(m_mutex);
    crashPoint(QStringLiteral("the move of the folder %1 to %2").arg(from, to));
    if (!QDir(m_folder).rename(from, to))
        qFatal("Cannot move %s", qPrintable(from));
    // The user's move, on the disk at once; what the folder held moves with it.
    const auto moved = [&](QMap<QString, int> &names) {
        QMap<QString, int> result;
        for (auto it = names.cbegin(); it != names.cend(); ++it)
            result.insert(it.key().startsWith(from + u'/') ? to + it.key().mid(from.size()) : it.key(), it.value());
        names = result;
    };
    moved(m_liveNames);
    moved(m_syncedNames);
    for (QList<NameChange> &changes : m_unsyncedNames) {
        for (NameChange &change : changes) {
            for (QPair<QString, int> &name : change) {
                if (name.first.startsWith(from + u'/'))
                    name.first = to + name.first.mid(from.size());
            }
        }
    }
    // A queue keyed by from exists only when from is a file system of its own, so the queue
    // follows it to the new key.
    if (m_unsyncedNames.contains(from))
        m_unsyncedNames.insert(to, m_unsyncedNames.take(from)); // a file system of its own
    for (QSet<QString> *modes : {&m_refused, &m_syncFails, &m_ownFileSystems, &m_inOrder}) {
        if (modes->remove(from))
            modes->insert(to);
    }
    // Moving a folder back to where it was recorded drops the entry; any other move records where
    // it belongs (to → from).
    if (m_movedAway.contains(from))
        m_movedAway.remove(from); // back where it belongs
    else
        m_movedAway.insert(to, from);
    crashPoint(QStringLiteral("anything else after the move of the folder %1 to %2").arg(from, to));
}

// Not a crash point. The file gets a fresh inode that is live and synced at once.
void CrashDisk::putFromOutside(const QString &relativePath, const QByteArray &bytes) {
    std::lock_guard lock(m_mutex);
    QFile file(m_folder + u'/' + relativePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("Cannot put %s in place", qPrintable(relativePath));
    file.close();
    const int inode = m_nextInode++;
    m_inodes.insert(inode, Inode{bytes, bytes});
    m_liveNames.insert(relativePath, inode);
    m_syncedNames.insert(relativePath, inode);
    // Whatever the program did to that name before is superseded on the disk.
    for (QList<NameChange> &changes : m_unsyncedNames) {
        for (NameChange &change : changes)
            change.removeIf([&](const QPair<QString, int> &name) { return name.first == relativePath; });
        changes.removeIf([](const NameChange &change) { return change.isEmpty(); });
    }
}

// The crash point is taken before m_keyring changes, so the states at that point still hold the
// old item.
void CrashDisk::keyringChanged(const std::optional<QString> &secret) {
    std::lock_guard lock(m_mutex);
    crashPoint(secret ? QStringLiteral("the keyring's write") : QStringLiteral("the keyring's removal"));
    m_keyring = secret;
}

// The pre-increment makes the first call return 1; states recorded before any call carry 0.
int CrashDisk::otherComputerCopied() {
    std::lock_guard lock(m_mutex);
    return ++m_otherCopy;
}

QList<CrashDisk::CrashState> CrashDisk::states() const {
    std::lock_guard lock(m_mutex);
    return m_states;
}

int CrashDisk::crashPoints() const {
    std::lock_guard lock(m_mutex);
    return m_points;
}

// Example: "a power cut (the first 2 of the 3 name changes on the file system of . kept) before
// the rename of state.tmp to state.json (crash point 7)".
QString CrashDisk::CrashState::describe() const {
    return QStringLiteral("%1 before %2 (crash point %3)")
        .arg(kind == Kind::kill        ? QStringLiteral("a kill")
             : kept.isEmpty()          ? QStringLiteral("a power cut")
                                       : QStringLiteral("a power cut (%1)").arg(kept),
             before)
        .arg(point);
}

// Only paths strictly under the folder match; the folder itself gives none, and callers handle it
// apart. A path that is not absolute never matches, since m_folder is absolute.
std::optional<QString> CrashDisk::relative(const char *path) const {
    const QString clean = QDir::cleanPath(QFile::decodeName(path));
    if (!clean.startsWith(m_folder + u'/'))
        return std::nullopt;
    return clean.mid(m_folder.size() + 1);
}

// Only the file's own folder is checked: refusing "a" does not refuse "a/b/x".
bool CrashDisk::refusedAt(const QString &relativePath) const {
    return m_refused.contains(folderOf(relativePath));
}

// A name whose inode was never synced gives empty bytes, which is how an unsynced new file shows
// up empty. Links, moved folders, keyring and counters are the current ones in both kinds of
// state.
CrashDisk::CrashState CrashDisk::stateOf(const QMap<QString, int> &names, bool live) const {
    CrashState state;
    for (auto it = names.cbegin(); it != names.cend(); ++it) {
        const Inode &inode = m_inodes.value(it.value());
        state.files.insert(it.key(), live ? inode.live : inode.synced);
    }
    state.links = m_links;
    state.movedAway = m_movedAway;
    state.keyring = m_keyring;
    state.serviceVersion = m_serviceVersion ? m_serviceVersion() : 0;
    state.otherComputerCopy = m_otherCopy;
    state.claims = m_claims;
    return state;
}

void CrashDisk::crashPoint(const QString &before) {
    if (!m_armed)
        return;
    // Each point gives a kill state (live names, live bytes) and a power-cut state (synced names,
    // synced bytes), plus the in-order prefixes below.
    ++m_points;
    const auto kept = [&](CrashState state, CrashState::Kind kind, const QString &which = {}) {
        state.kind = kind;
        state.point = m_points;
        state.before = before;
        state.kept = which;
        keep(std::move(state));
    };
    kept(stateOf(m_liveNames, true), CrashState::Kind::kill);
    kept(stateOf(m_syncedNames, false), CrashState::Kind::powerCut);
    // A file system that commits names in order may have committed the first few of its changes that
    // were not on the disk yet, in whichever of its folders (each file system on its own: the others as
    // synced).
    for (const QString &fileSystem : m_inOrder) {
        // Each prefix starts from every synced name, and only this file system's queue is applied
        // on top, so the other file systems stay as synced. Bytes stay the synced ones.
        QMap<QString, int> names = m_syncedNames;
        const QList<NameChange> changes = m_unsyncedNames.value(fileSystem);
        int applied = 0;
        for (const NameChange &change : changes) {
            ++applied;
            // Only a prefix ending in a rename or a removal is kept. For a queue [create t, rename
            // t→f], prefix 1 is skipped and prefix 2 becomes "the first 2 of the 2".
            bool renamedOrRemoved = change.size() > 1;
            for (const auto &[relativePath, inode] : change) {
                renamedOrRemoved = renamedOrRemoved || inode < 0;
                if (inode < 0)
                    names.remove(relativePath);
                else
                    names.insert(relativePath, inode);
            }
            // (A new file's name alone leaves only an empty file of a write that never ended.)
            if (renamedOrRemoved)
                kept(stateOf(names, false), CrashState::Kind::powerCut,
                     QStringLiteral("the first %1 of the %2 name changes on the file system of %3 kept")
                         .arg(applied)
                         .arg(changes.size())
                         .arg(fileSystem.isEmpty() ? QStringLiteral(".") : fileSystem));
        }
    }
}

// Live names change at once. The change is split by the file system of each name's folder, and
// each file system's queue gets one entry. A rename between file systems thus becomes two
// single-name changes that reach the disk apart.
void CrashDisk::named(const NameChange &change) {
    QHash<QString, NameChange> byFileSystem;
    for (const auto &[relativePath, inode] : change) {
        if (inode < 0)
            m_liveNames.remove(relativePath);
        else
            m_liveNames.insert(relativePath, inode);
        byFileSystem[fileSystemOf(folderOf(relativePath))].append({relativePath, inode});
    }
    for (auto it = byFileSystem.cbegin(); it != byFileSystem.cend(); ++it) {
        QList<NameChange> &changes = m_unsyncedNames[it.key()];
        changes.append(it.value());
        if (it.value().size() < 2)
            continue;
        // A file that took a new file's name: how many did so on this file system since the disk had them.
        for (const auto &[relativePath, inode] : it.value()) {
            if (inode < 0)
                continue;
            // Counts the renames in this file system's whole pending queue that put a file under
            // this name, and keeps the highest count seen. For example, two renames onto
            // "state.json" before any folder sync give 2.
            const auto onto = [&](const NameChange &earlier) {
                return earlier.size() > 1 && std::any_of(earlier.cbegin(), earlier.cend(), [&](const QPair<QString, int> &name) {
                           return name.first == relativePath && name.second >= 0;
                       });
            };
            const int count = int(std::count_if(changes.cbegin(), changes.cend(), onto));
            m_mostNotOnDisk[relativePath] = std::max(m_mostNotOnDisk.value(relativePath), count);
        }
    }
}

// A change touches the folder when any of its names lies directly in it; subfolders do not count.
// A rename between two folders touches both, so syncing either folder puts both names on the disk.
void CrashDisk::reachedTheDisk(const QString &folder) {
    QList<NameChange> &changes = m_unsyncedNames[fileSystemOf(folder)];
    const auto touches = [&](const NameChange &change) {
        return std::any_of(change.cbegin(), change.cend(),
                           [&](const QPair<QString, int> &name) { return folderOf(name.first) == folder; });
    };
    const auto apply = [this](const NameChange &change) {
        for (const auto &[relativePath, inode] : change) {
            if (inode < 0)
                m_syncedNames.remove(relativePath);
            else
                m_syncedNames.insert(relativePath, inode);
        }
    };
    // Example queue [A in x, B in y, C in x]: an in-order sync of y applies A and B and leaves C;
    // a sync of x applies all three. Without order, a sync of y applies B alone.
    if (m_inOrder.contains(fileSystemOf(folder))) {
        // The folder's changes, and every change made before them on the file system.
        qsizetype through = -1;
        for (qsizetype i = 0; i < changes.size(); ++i) {
            if (touches(changes.at(i)))
                through = i;
        }
        for (qsizetype i = 0; i <= through; ++i)
            apply(changes.at(i));
        changes.remove(0, through + 1);
    } else {
        for (const NameChange &change : std::as_const(changes)) {
            if (touches(change))
                apply(change);
        }
        changes.removeIf(touches);
    }
}

// Each file name is followed by its size, so boundaries between entries cannot blur. Each map ends
// with "|", and a present keyring is marked apart from an absent one. kind, point, before and kept
// are not hashed, so a power cut that equals an earlier state is dropped, and the first one
// recorded wins.
void CrashDisk::keep(CrashState state) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (auto it = state.files.cbegin(); it != state.files.cend(); ++it) {
        hash.addData(QByteArray(it.key().toUtf8() + '\0' + QByteArray::number(it.value().size()) + '\0'));
        hash.addData(it.value());
    }
    for (const QMap<QString, QString> *names : {&state.links, &state.movedAway}) {
        for (auto it = names->cbegin(); it != names->cend(); ++it)
            hash.addData(QByteArray(it.key().toUtf8() + '\0' + it.value().toUtf8() + '\0'));
        hash.addData(QByteArray("|"));
    }
    hash.addData(state.keyring ? QByteArray("k" + state.keyring->toUtf8()) : QByteArray("-"));
    hash.addData(QByteArray(QByteArray::number(state.serviceVersion) + '/' + QByteArray::number(state.otherComputerCopy) +
                            '/' + QByteArray::number(state.claims)));
    const QByteArray key = hash.result();
    if (m_seen.contains(key))
        return;
    m_seen.insert(key);
    m_states.append(std::move(state));
}

// A refused create fails with EROFS before the real call. Bookkeeping happens only for a
// successful open while armed, and errno is saved so that it is not changed.
int CrashDisk::open(const char *path, int flags, mode_t mode) {
    CrashDisk *disk = s_current;
    if (!disk)
        return ::open(path, flags, mode);
    std::lock_guard lock(disk->m_mutex);
    const std::optional<QString> relativePath = disk->relative(path);
    const bool creating = (flags & O_CREAT) != 0;
    if (disk->m_armed && relativePath && creating && disk->refusedAt(*relativePath)) {
        errno = EROFS;
        return -1;
    }
    const int fd = ::open(path, flags, mode);
    if (fd < 0 || !disk->m_armed)
        return fd;
    const int error = errno;
    // A folder fd lets fsync() know which folder's names reached the disk; the followed folder is
    // recorded as "".
    if ((flags & O_DIRECTORY) != 0) {
        const QString clean = QDir::cleanPath(QFile::decodeName(path));
        if (clean == disk->m_folder)
            disk->m_folderOfFd.insert(fd, QString());
        else if (relativePath)
            disk->m_folderOfFd.insert(fd, *relativePath);
    } else if (relativePath && creating) {
        // Every O_CREAT open of a file gets a fresh empty inode, named live at once. Its name
        // reaches the disk only at a sync of its folder.
        const int inode = disk->m_nextInode++;
        disk->m_inodes.insert(inode, Inode{});
        disk->named({{*relativePath, inode}});
        disk->m_fileOfFd.insert(fd, inode);
    } else if (relativePath && disk->m_liveNames.contains(*relativePath)) {
        // A file there already, opened to be synced.
        disk->m_fileOfFd.insert(fd, disk->m_liveNames.value(*relativePath));
    }
    errno = error;
    return fd;
}

// The crash point comes before the write, and only for a followed fd. The name is found by a
// reverse search of the live names and is empty once the file's name was removed.
ssize_t CrashDisk::write(int fd, const void *data, size_t size) {
    CrashDisk *disk = s_current;
    if (!disk)
        return ::write(fd, data, size);
    std::lock_guard lock(disk->m_mutex);
    const auto inode = disk->m_fileOfFd.constFind(fd);
    if (inode != disk->m_fileOfFd.constEnd()) {
        const QString name = disk->m_liveNames.key(*inode);
        disk->crashPoint(QStringLiteral("the write into %1").arg(name.isEmpty() ? QStringLiteral("a new file") : name));
    }
    const ssize_t written = ::write(fd, data, size);
    const int error = errno;
    // Only the bytes actually written are appended, and only to the live copy; synced bytes change
    // at fsync().
    if (written > 0 && inode != disk->m_fileOfFd.constEnd())
        disk->m_inodes[*inode].live.append(static_cast<const char *>(data), qsizetype(written));
    errno = error;
    return written;
}

// The crash point comes before the sync. The injected EIO comes after it, and only while armed, so
// nothing reaches the disk.
int CrashDisk::fsync(int fd) {
    CrashDisk *disk = s_current;
    if (!disk)
        return ::fsync(fd);
    std::lock_guard lock(disk->m_mutex);
    const auto inode = disk->m_fileOfFd.constFind(fd);
    const auto folder = disk->m_folderOfFd.constFind(fd);
    if (inode != disk->m_fileOfFd.constEnd())
        disk->crashPoint(QStringLiteral("the sync of %1").arg(disk->m_liveNames.key(*inode)));
    else if (folder != disk->m_folderOfFd.constEnd())
        disk->crashPoint(QStringLiteral("the sync of the folder %1").arg(folder->isEmpty() ? QStringLiteral(".") : *folder));
    if (disk->m_armed && folder != disk->m_folderOfFd.constEnd() && disk->m_syncFails.contains(*folder)) {
        errno = EIO;
        return -1;
    }
    const int result = ::fsync(fd);
    const int error = errno;
    // A file sync copies its bytes to synced but not its name; a folder sync moves name changes
    // through reachedTheDisk().
    if (result == 0 && inode != disk->m_fileOfFd.constEnd()) {
        Inode &file = disk->m_inodes[*inode];
        file.synced = file.live;
    } else if (result == 0 && folder != disk->m_folderOfFd.constEnd()) {
        disk->reachedTheDisk(*folder);
    }
    errno = error;
    return result;
}

// Not a crash point, and it changes nothing in the model.
int CrashDisk::fchmod(int fd, mode_t mode) {
    return ::fchmod(fd, mode);
}

// Both fd maps are cleared, so a reused fd number is not taken for the old file or folder; the
// inode stays.
int CrashDisk::close(int fd) {
    CrashDisk *disk = s_current;
    if (!disk)
        return ::close(fd);
    std::lock_guard lock(disk->m_mutex);
    disk->m_fileOfFd.remove(fd);
    disk->m_folderOfFd.remove(fd);
    return ::close(fd);
}

// The crash point is taken only while armed and when the target lies inside the folder, and the
// refusal is checked on the target's folder.
int CrashDisk::rename(const char *from, const char *to) {
    CrashDisk *disk = s_current;
    if (!disk)
        return ::rename(from, to);
    std::lock_guard lock(disk->m_mutex);
    const std::optional<QString> source = disk->relative(from);
    const std::optional<QString> target = disk->relative(to);
    if (disk->m_armed && target) {
        disk->crashPoint(QStringLiteral("the rename of %1 to %2")
                             .arg(source ? nameOf(*source) : QFile::decodeName(from), *target));
        if (disk->refusedAt(*target)) {
            errno = EROFS;
            return -1;
        }
    }
    const int result = ::rename(from, to);
    const int error = errno;
    // Only a followed source is modelled, as one change of two names, so on one file system a
    // power cut undoes or keeps the pair together. A source from outside is renamed for real but
    // not modelled.
    if (result == 0 && disk->m_armed && source && target && disk->m_liveNames.contains(*source)) {
        const int inode = disk->m_liveNames.value(*source);
        disk->named({{*source, -1}, {*target, inode}});
        ++disk->m_renamesOnto[*target];
    }
    errno = error;
    return result;
}

// Not a crash point. The live name goes at once, and the synced name and its bytes stay until the
// folder is synced.
int CrashDisk::unlink(const char *path) {
    CrashDisk *disk = s_current;
    if (!disk)
        return ::unlink(path);
    std::lock_guard lock(disk->m_mutex);
    const int result = ::unlink(path);
    const int error = errno;
    if (result == 0 && disk->m_armed) {
        if (const std::optional<QString> relativePath = disk->relative(path); relativePath && disk->m_liveNames.contains(*relativePath))
            disk->named({{*relativePath, -1}});
    }
    errno = error;
    return result;
}
