// Download and upload of the synchronised account state.
#include "ChatRepository.h"

// The transfer of the account state to and from the service comes with the synchronisation;
// until then the debounced upload has nothing to send.
QCoro::Task<> ChatRepository::sync(bool download) {
    Q_UNUSED(download);
    co_return;
}
