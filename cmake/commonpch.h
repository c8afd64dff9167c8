// What nearly every source of the programs, tests and benchmarks parses: all of Qt Core (Qt Test's
// module header brings it in), the network classes, JSON and the coroutine types. Precompiled once for
// all tests, once for all benchmarks and once for each of the platform and command-line libraries. Qt
// Test stays out, since its macros carry each test's own folder.
#include <QtCore/QtCore>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QSslConfiguration>
#include <nlohmann/json.hpp>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
