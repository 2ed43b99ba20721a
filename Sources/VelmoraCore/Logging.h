// Log categories of the program, named after its subsystem and category.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcRepository)
Q_DECLARE_LOGGING_CATEGORY(lcDictation)
