#pragma once
// The user-facing texts are Qt id-based translations: code asks for a text by its dotted id with qtTrId
// (qsTrId in QML) and the string table resources/i18n/tessel_ru.ts holds the Russian text of every id.
// The build compiles the table with `lrelease -idbased` and embeds it in the core as a Qt resource;
// install() puts it in front of the running application.
//
// An id without a text is never silent: the table logs a warning starting with kWarningPrefix and
// qtTrId hands back the id itself. TestRoot turns those warnings into test failures.

namespace tessel::Strings {

// Where the compiled table sits among the core's resources.
inline constexpr char kTableResource[] = ":/i18n/tessel_ru.qm";
// Every warning of the table starts with this (a missing text, a table that does not load).
inline constexpr char kWarningPrefix[] = "string table: ";

// Loads the table and installs it as the application's translator. Needs a QCoreApplication and is
// called from its thread. Idempotent while that application lives; a failed load is logged and tried
// again by the next call. Returns whether the table is installed.
bool install();

} // namespace tessel::Strings
