// The state document, as read from the state file or from the service: any bytes must read as a
// state or as "unreadable", and a state that reads must be written and read back as the same
// value, in the same bytes. One input in 32 also goes through the state file store, which
// must load what decodes and set aside (never lose) what does not.
#include "FuzzInput.h"
#include "ModelJson.h"
#include "StateStore.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>

namespace {

bool isEarlierFormat(QByteArrayView bytes) {
    rapidjson::Document document;
    return parseJson(bytes, document) && document.IsObject() &&
           (document.HasMember("provider") || document.HasMember("notificationPreferences"));
}

void checkStore(QByteArrayView bytes, const JsonResult<StoredState> &decoded) {
    // In memory where the system offers it: the store syncs what it writes.
    static QTemporaryDir folder(QDir(QStringLiteral("/dev/shm")).exists()
                                    ? QStringLiteral("/dev/shm/verbly-fuzz-XXXXXX")
                                    : QDir::tempPath() + QStringLiteral("/verbly-fuzz-XXXXXX"));
    QDir dir(folder.path());
    for (const QString &name : dir.entryList(QDir::Files))
        dir.remove(name);
    const QString path = dir.filePath(QStringLiteral("state.json"));
    {
        QFile file(path);
        fuzz::require(file.open(QIODevice::WriteOnly), "the state file can be written");
        file.write(bytes.data(), bytes.size());
    }
    StateStore store(path);
    const StoredState loaded = store.load();
    if (decoded.ok() && !isEarlierFormat(bytes)) {
        // Records without an id or a time get fresh ones at every reading, so compare the rest.
        fuzz::require(loaded.profile == decoded->profile && loaded.bots.size() == decoded->bots.size() &&
                          loaded.messages.size() == decoded->messages.size() &&
                          loaded.translationCache == decoded->translationCache &&
                          loaded.textSettings == decoded->textSettings,
                      "the store loads what decodes");
        fuzz::require(QFile::exists(path), "a usable file stays in place");
        return;
    }
    fuzz::require(loaded == StoredState(), "an unusable file gives the default state");
    fuzz::require(!QFile::exists(path), "an unusable file is moved away");
    const QStringList kept = dir.entryList(QDir::Files);
    fuzz::require(kept.size() == 1, "an unusable file is set aside");
    QFile setAside(dir.filePath(kept.front()));
    fuzz::require(setAside.open(QIODevice::ReadOnly) && setAside.readAll() == bytes, "set aside unchanged");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    QLoggingCategory::setFilterRules(QStringLiteral("app.verbly.*=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArrayView bytes = fuzz::bytes(data, size);
    const JsonResult<StoredState> state = decodeStoredState(bytes);
    // The one-pass state reader and the record readers on a whole document agree.
    {
        rapidjson::Document document;
        const bool parsed = parseJson(bytes, document);
        const JsonResult<StoredState> reference =
            parsed ? readStoredState(static_cast<const rapidjson::Value &>(document))
                   : JsonResult<StoredState>::failure(QStringLiteral("unparsed"));
        fuzz::require(reference.ok() == state.ok(), "both readers accept the same documents");
        if (parsed && !state.ok())
            fuzz::require(reference.error() == state.error(), "both readers give the same reason");
        if (state.ok()) {
            fuzz::require(reference->messages.size() == state->messages.size(), "both read every message");
            StoredState mine = *state;
            StoredState theirs = *reference;
            // Fresh ids and times differ between readings: compare everything else.
            for (qsizetype i = 0; i < mine.messages.size(); ++i) {
                mine.messages[i].id = theirs.messages[i].id;
                mine.messages[i].createdAt = theirs.messages[i].createdAt;
            }
            for (qsizetype i = 0; i < mine.bots.size(); ++i)
                mine.bots[i].id = theirs.bots[i].id;
            fuzz::require(mine == theirs, "both readers read the same state");
        }
    }
    if (size % 32 == 0)
        checkStore(bytes, state);
    if (!state) {
        fuzz::require(!state.error().isEmpty(), "an unreadable document says why");
        return 0;
    }
    const QByteArray written = encodeStoredState(*state);
    const JsonResult<StoredState> again = decodeStoredState(written);
    fuzz::require(again.ok(), "a written state reads back");
    fuzz::require(*again == *state, "a written state reads back as the same value");
    fuzz::require(encodeStoredState(*again) == written, "a state is always written as the same bytes");
    (void)state->unreadCounts();
    return 0;
}
