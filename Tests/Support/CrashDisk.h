// The disk of one computer as a crash would leave it, at every moment the program's writers touch it.
//
// The program's durable writers (the state file's and the session file's) take their system calls from
// a table (DurableFile::Calls). CrashDisk hands them the system's own calls, recorded: every file made,
// every write, sync and rename under one folder is followed in a model of what the page cache holds and
// of what has reached the disk. Each call that writes, syncs or renames is a crash point, and gives two
// crash states, taken just before the call:
//   - a kill: the files as the calls so far left them (the page cache survives a killed process);
//   - a power cut: only what was synced: a file's bytes count once the file was synced, a name once its
//     folder was synced (a rename whose folder was not synced yet is undone, a new file not synced is
//     empty, a file whose name never reached the disk is gone).
// Every folder lies on the followed folder's file system unless it is given one of its own
// (setOwnFileSystem(): a mounted disk, a network folder). A file system that commits its name changes in
// the order they were made (setCommitsInOrder(), a journaling one) keeps, at a power cut, any first few
// of the name changes made on it since they last reached the disk, each with the bytes synced then, and
// never a later one without every earlier one, in whichever of its folders they were made; a sync of one
// of its folders puts that folder's changes and every earlier change of the file system on the disk. On
// one that does not, a folder's sync puts that folder's changes on the disk, and a power cut keeps
// nothing more. Each file system is cut on its own, the others as synced.
// A folder's sync can be made to fail (setSyncFails(): EIO, the sync puts nothing on the disk), the
// folder a link leads to can go away and come back (moveFolder()), and the credential store's writes and
// removals are crash points too (keyringChanged()).
// The service's version (FakeService::version()), the credential store's item and the number of the last
// copy of the other computer's files go with each crash state, so that a test can start a fresh program
// from exactly what was left at that moment. States that hold the same are kept once.
//
//   CrashDisk disk(folder);
//   SessionStore session(folder + "/session.json", keyring, nullptr, disk.calls());
//   disk.arm([&] { return fake.version(); });   // what the folder holds now counts as synced
//   ... the scenario ...
//   disk.disarm();
//   for (const CrashDisk::CrashState &state : disk.states()) ...
#pragma once

#include "DurableFile.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <functional>
#include <mutex>
#include <optional>

class CrashDisk {
public:
    // Follows the files under the folder (kept by their path relative to it). One CrashDisk at a time.
    explicit CrashDisk(QString folder);
    ~CrashDisk();
    CrashDisk(const CrashDisk &) = delete;
    CrashDisk &operator=(const CrashDisk &) = delete;

    // The system's calls, followed (recorded as crash points only while armed).
    [[nodiscard]] static const DurableFile::Calls &calls();

    // What the folder holds now counts as on the disk, and recording starts.
    void arm(std::function<quint64()> serviceVersion);
    // The end of the scenario is the last crash point; recording stops.
    void disarm();

    // Creating and renaming files in the folder (relative; "" for the followed folder itself) fails as in
    // a folder that turned read-only, until allowed again.
    void setRefused(const QString &folder, bool refused);
    // Syncing the folder (relative; "" for the followed folder) fails with EIO until allowed again: the
    // sync puts nothing on the disk.
    void setSyncFails(const QString &folder, bool fails);
    // The folder (relative) and everything under it lie on a file system of their own.
    void setOwnFileSystem(const QString &folder);
    // The file system that holds the folder commits name changes in the order they were made (see above).
    void setCommitsInOrder(const QString &folder, bool inOrder);
    // Whether two folders (absolute paths) lie on one file system: as this disk has them when both are
    // in the followed folder, as the system has them otherwise.
    [[nodiscard]] static bool sameFileSystem(const QString &first, const QString &second);
    // A file put in place from outside while the program does not run (a backup brought back): written
    // now, and on the disk.
    void putFromOutside(const QString &relative, const QByteArray &bytes);
    // The user makes a link (relative) to the target, or moves a folder of the followed folder (a synced
    // or removable folder that goes away, and comes back): crash points, and on the disk at once.
    void link(const QString &target, const QString &relative);
    void moveFolder(const QString &from, const QString &to);
    // The credential store's item is about to become this (none: removed): a crash point.
    void keyringChanged(const std::optional<QString> &secret);
    // The program said something is on the disk for good: a crash state from here on is not the same as
    // one before with the same files (it must keep more).
    void durableClaimed();
    // How many times the file (relative) took a new file's name while armed.
    [[nodiscard]] int renamesOnto(const QString &relative) const;
    // The most files that had taken the file's name (relative) while armed and whose names had not all
    // reached the disk, at any moment: a power cut could bring back the one on the disk or any of them.
    [[nodiscard]] int mostRenamesOntoNotOnDisk(const QString &relative) const;
    // The number of the last crash point so far.
    [[nodiscard]] int lastPoint() const { return crashPoints(); }
    // A copy of the other computer's files was just taken; crash points from now on go with it. Returns its
    // number (counted from 0).
    int otherComputerCopied();

    struct CrashState {
        enum class Kind { kill, powerCut };
        Kind kind = Kind::kill;
        int point = 0;  // the crash point, counted from 1; the last one is the end of the scenario
        QString before; // the call it came before, for the reader of a failure
        QString kept;   // a power cut on a file system that commits in order: which of its changes it kept
        QMap<QString, QByteArray> files;  // relative path -> bytes
        QMap<QString, QString> links;     // relative path -> target
        QMap<QString, QString> movedAway; // a folder moved away (relative) -> where it belongs
        std::optional<QString> keyring;
        quint64 serviceVersion = 0;
        int otherComputerCopy = 0;
        int claims = 0; // how many durable claims came before
        [[nodiscard]] QString describe() const;
    };
    // The distinct crash states recorded, in order.
    [[nodiscard]] QList<CrashState> states() const;
    // How many crash points the scenario went through.
    [[nodiscard]] int crashPoints() const;

private:
    struct Inode {
        QByteArray live;
        QByteArray synced;
    };
    static int open(const char *path, int flags, mode_t mode);
    static ssize_t write(int fd, const void *data, size_t size);
    static int fsync(int fd);
    static int fchmod(int fd, mode_t mode);
    static int close(int fd);
    static int rename(const char *from, const char *to);
    static int unlink(const char *path);

    // The path relative to the folder; none outside it.
    [[nodiscard]] std::optional<QString> relative(const char *path) const;
    [[nodiscard]] bool refusedAt(const QString &relativePath) const;
    // Before a call that writes, syncs or renames (locked).
    void crashPoint(const QString &before);
    void keep(CrashState state);
    // A name change in a folder: the name now names the inode (-1: no file); a rename within a folder is
    // one change of two names.
    using NameChange = QList<QPair<QString, int>>;
    void named(const NameChange &change);
    // The file system a folder (relative) lies on: the folder given one of its own that holds it, or ""
    // for the followed folder's.
    [[nodiscard]] QString fileSystemOf(const QString &folder) const;
    // The folder's name changes, and on a file system that commits in order every earlier one there,
    // are on the disk now.
    void reachedTheDisk(const QString &folder);
    [[nodiscard]] CrashState stateOf(const QMap<QString, int> &names, bool live) const;

    static inline CrashDisk *s_current = nullptr;

    const QString m_folder;
    mutable std::mutex m_mutex;
    bool m_armed = false;
    std::function<quint64()> m_serviceVersion;
    QSet<QString> m_refused;
    QSet<QString> m_syncFails;
    QSet<QString> m_ownFileSystems; // folders (relative) that are file systems of their own
    QSet<QString> m_inOrder;        // file systems (fileSystemOf()) that commit in order
    QMap<QString, QString> m_links;
    QMap<QString, QString> m_movedAway;
    QHash<QString, QList<NameChange>> m_unsyncedNames; // file system -> name changes not on the disk, in order
    QHash<QString, int> m_renamesOnto;
    QHash<QString, int> m_mostNotOnDisk; // file -> mostRenamesOntoNotOnDisk()
    int m_nextInode = 1;
    QHash<int, Inode> m_inodes;
    QMap<QString, int> m_liveNames;   // relative path -> inode, as the calls left them
    QMap<QString, int> m_syncedNames; // relative path -> inode, as the disk holds them
    QHash<int, int> m_fileOfFd;       // fd -> inode, for files opened through the calls
    QHash<int, QString> m_folderOfFd; // fd -> relative folder
    std::optional<QString> m_keyring;
    int m_otherCopy = 0;
    int m_claims = 0;
    int m_points = 0;
    QList<CrashState> m_states;
    QSet<QByteArray> m_seen;
};
