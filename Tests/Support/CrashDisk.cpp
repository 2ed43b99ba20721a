#include "CrashDisk.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString folderOf(const QString &relativePath) {
    const qsizetype slash = relativePath.lastIndexOf(u'/');
    return slash < 0 ? QString() : relativePath.left(slash);
}

QString nameOf(const QString &relativePath) {
    return relativePath.mid(relativePath.lastIndexOf(u'/') + 1);
}

} // namespace

CrashDisk::CrashDisk(QString folder) : m_folder(QDir::cleanPath(QFileInfo(folder).absoluteFilePath())) {
    Q_ASSERT(!s_current);
    s_current = this;
}

CrashDisk::~CrashDisk() {
    std::lock_guard lock(m_mutex);
    s_current = nullptr;
}

const DurableFile::Calls &CrashDisk::calls() {
    static const DurableFile::Calls table{&CrashDisk::open,  &CrashDisk::write,  &CrashDisk::fsync, &CrashDisk::fchmod,
                                          &CrashDisk::close, &CrashDisk::rename, &CrashDisk::unlink};
    return table;
}

void CrashDisk::arm(std::function<quint64()> serviceVersion) {
    std::lock_guard lock(m_mutex);
    m_serviceVersion = std::move(serviceVersion);
    m_inodes.clear();
    m_liveNames.clear();
    m_syncedNames.clear();
    m_links.clear();
    QDirIterator it(m_folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relativePath = path.mid(m_folder.size() + 1);
        const QByteArray encoded = QFile::encodeName(path);
        struct stat info {};
        if (::lstat(encoded.constData(), &info) != 0)
            continue;
        if (S_ISLNK(info.st_mode)) {
            QByteArray target(PATH_MAX, Qt::Uninitialized);
            const ssize_t length = ::readlink(encoded.constData(), target.data(), size_t(target.size()));
            if (length > 0)
                m_links.insert(relativePath, QFile::decodeName(target.left(length)));
            continue;
        }
        QFile file(path);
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
}

void CrashDisk::keyringChanged(const std::optional<QString> &secret) {
    std::lock_guard lock(m_mutex);
    m_keyring = secret;
}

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

QString CrashDisk::CrashState::describe() const {
    return QStringLiteral("%1 before %2 (crash point %3)")
        .arg(kind == Kind::kill ? QStringLiteral("a kill") : QStringLiteral("a power cut"), before)
        .arg(point);
}

std::optional<QString> CrashDisk::relative(const char *path) const {
    const QString clean = QDir::cleanPath(QFile::decodeName(path));
    if (!clean.startsWith(m_folder + u'/'))
        return std::nullopt;
    return clean.mid(m_folder.size() + 1);
}

bool CrashDisk::refusedAt(const QString &relativePath) const {
    return m_refused.contains(folderOf(relativePath));
}

void CrashDisk::crashPoint(const QString &before) {
    if (!m_armed)
        return;
    ++m_points;
    for (const CrashState::Kind kind : {CrashState::Kind::kill, CrashState::Kind::powerCut}) {
        CrashState state;
        state.kind = kind;
        state.point = m_points;
        state.before = before;
        const bool kill = kind == CrashState::Kind::kill;
        const QMap<QString, int> &names = kill ? m_liveNames : m_syncedNames;
        for (auto it = names.cbegin(); it != names.cend(); ++it) {
            const Inode &inode = m_inodes.value(it.value());
            state.files.insert(it.key(), kill ? inode.live : inode.synced);
        }
        state.links = m_links;
        state.keyring = m_keyring;
        state.serviceVersion = m_serviceVersion ? m_serviceVersion() : 0;
        state.otherComputerCopy = m_otherCopy;
        keep(std::move(state));
    }
}

void CrashDisk::keep(CrashState state) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (auto it = state.files.cbegin(); it != state.files.cend(); ++it) {
        hash.addData(QByteArray(it.key().toUtf8() + '\0' + QByteArray::number(it.value().size()) + '\0'));
        hash.addData(it.value());
    }
    hash.addData(state.keyring ? QByteArray("k" + state.keyring->toUtf8()) : QByteArray("-"));
    hash.addData(QByteArray(QByteArray::number(state.serviceVersion) + '/' + QByteArray::number(state.otherComputerCopy)));
    const QByteArray key = hash.result();
    if (m_seen.contains(key))
        return;
    m_seen.insert(key);
    m_states.append(std::move(state));
}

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
    if ((flags & O_DIRECTORY) != 0) {
        const QString clean = QDir::cleanPath(QFile::decodeName(path));
        if (clean == disk->m_folder)
            disk->m_folderOfFd.insert(fd, QString());
        else if (relativePath)
            disk->m_folderOfFd.insert(fd, *relativePath);
    } else if (relativePath && creating) {
        const int inode = disk->m_nextInode++;
        disk->m_inodes.insert(inode, Inode{});
        disk->m_liveNames.insert(*relativePath, inode);
        disk->m_fileOfFd.insert(fd, inode);
    }
    errno = error;
    return fd;
}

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
    if (written > 0 && inode != disk->m_fileOfFd.constEnd())
        disk->m_inodes[*inode].live.append(static_cast<const char *>(data), qsizetype(written));
    errno = error;
    return written;
}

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
    const int result = ::fsync(fd);
    const int error = errno;
    if (result == 0 && inode != disk->m_fileOfFd.constEnd()) {
        Inode &file = disk->m_inodes[*inode];
        file.synced = file.live;
    } else if (result == 0 && folder != disk->m_folderOfFd.constEnd()) {
        // Every name in the folder is on the disk as the calls left it.
        for (auto it = disk->m_syncedNames.begin(); it != disk->m_syncedNames.end();) {
            if (folderOf(it.key()) == *folder && !disk->m_liveNames.contains(it.key()))
                it = disk->m_syncedNames.erase(it);
            else
                ++it;
        }
        for (auto it = disk->m_liveNames.cbegin(); it != disk->m_liveNames.cend(); ++it) {
            if (folderOf(it.key()) == *folder)
                disk->m_syncedNames.insert(it.key(), it.value());
        }
    }
    errno = error;
    return result;
}

int CrashDisk::fchmod(int fd, mode_t mode) {
    return ::fchmod(fd, mode);
}

int CrashDisk::close(int fd) {
    CrashDisk *disk = s_current;
    if (!disk)
        return ::close(fd);
    std::lock_guard lock(disk->m_mutex);
    disk->m_fileOfFd.remove(fd);
    disk->m_folderOfFd.remove(fd);
    return ::close(fd);
}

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
    if (result == 0 && disk->m_armed && source && target && disk->m_liveNames.contains(*source))
        disk->m_liveNames.insert(*target, disk->m_liveNames.take(*source));
    errno = error;
    return result;
}

int CrashDisk::unlink(const char *path) {
    CrashDisk *disk = s_current;
    if (!disk)
        return ::unlink(path);
    std::lock_guard lock(disk->m_mutex);
    const int result = ::unlink(path);
    const int error = errno;
    if (result == 0 && disk->m_armed) {
        if (const std::optional<QString> relativePath = disk->relative(path))
            disk->m_liveNames.remove(*relativePath);
    }
    errno = error;
    return result;
}
