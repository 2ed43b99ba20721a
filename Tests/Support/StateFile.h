// Seeding a state file before the program under test starts from it.
#pragma once

#include "Models.h"
#include "StateStore.h"

#include <QString>

// Writes the state to the file the way the program does, and waits until it is written.
inline void writeStateFile(const QString &path, const StoredState &state) {
    StateStore seed(path);
    seed.save(state);
    seed.flush();
}
