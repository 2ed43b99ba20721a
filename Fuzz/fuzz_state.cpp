// The state document, as read from the state file or from the service: any bytes must read as a
// state or as "unreadable", and a state that reads must be written and read back as the same
// value, in the same bytes.
#include "FuzzInput.h"
#include "ModelJson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const JsonResult<StoredState> state = decodeStoredState(fuzz::bytes(data, size));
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
