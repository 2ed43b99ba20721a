/*
 * Defines the repository and dictation log categories that the header declares.
 */
#include "Logging.h"

Q_LOGGING_CATEGORY(lcRepository, "app.verbly.mac.repository")
Q_LOGGING_CATEGORY(lcDictation, "app.verbly.mac.dictation")
