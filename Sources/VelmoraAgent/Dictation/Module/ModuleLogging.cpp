/*
 * Defines the dictation module's log category declared in ModuleLogging.h.
 */
#include "Dictation/Module/ModuleLogging.h"

Q_LOGGING_CATEGORY(lcDictationModule, "app.verbly.mac.dictation")
