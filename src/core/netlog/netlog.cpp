#include "netlog.h"

#include "core/net/api.h"
#include "core/net/serviceorigin.h"
#include "core/state/appfiles.h"
#include "platform/platform.h"

#include <QLocale>
#include <QPointer>
#include <QTimeZone>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <qcoro/qcorofuture.h>
#include <string_view>

namespace tessel {

NetRecord NetRecord::fromJson(const Json &j) {
  json::requireObject(j);
  NetRecord r;
  r.v = json::req<qint64>(j, "v");
  r.hour = json::req<QString>(j, "hour");
  r.net = json::req<QString>(j, "net");
  r.verdict = json::req<QString>(j, "verdict");
  r.allowed = json::req<bool>(j, "allowed");
  r.control = json::req<bool>(j, "control");
  r.entry = json::req<bool>(j, "entry");
  r.platform = json::req<QString>(j, "platform");
  r.build = json::req<qint64>(j, "build");
  r.ip = json::req<QString>(j, "ip");
  return r;
}

Json NetRecord::toJson() const {
  using json::s;
  return Json{{"v", v},
              {"hour", s(hour)},
              {"net", s(net)},
              {"verdict", s(verdict)},
              {"allowed", allowed},
              {"control", control},
              {"entry", entry},
              {"platform", s(platform)},
              {"build", build},
              {"ip", s(ip)}};
}

namespace {

// Decodes the queue from parser events straight into records: the same rules as NetRecord::fromJson
// (every key required, the same types, unknown keys ignored, the last of a repeated key wins).
class ListDecoder : public nlohmann::json_sax<Json> {
public:
  std::vector<NetRecord> records;

  bool null() override { return scalar(Json(nullptr)); }
  bool boolean(bool v) override { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t &) override { return scalar(Json(v)); }
  bool binary(binary_t &) override { return false; }
  bool string(string_t &v) override {
    if (skipping()) return true;
    if (depth_ != 2) return false;
    QString *field = textField();
    if (!field) return known_ < 0 && take(); // an unknown key's text
    *field = QString::fromUtf8(v.data(), qsizetype(v.size()));
    return take();
  }
  bool start_object(std::size_t) override {
    if (skipping() || (depth_ == 2 && known_ < 0)) return enterSkip();
    if (depth_ != 1) return false;
    ++depth_;
    current_ = NetRecord{};
    seen_ = 0;
    return true;
  }
  bool end_object() override {
    if (skip_ > 0) return leaveSkip();
    if (depth_ != 2 || seen_ != kAll) return false;
    --depth_;
    records.push_back(std::move(current_));
    return true;
  }
  bool start_array(std::size_t) override {
    if (skipping() || (depth_ == 2 && known_ < 0)) return enterSkip();
    if (depth_ != 0) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    if (skip_ > 0) return leaveSkip();
    if (depth_ != 1) return false;
    --depth_;
    return true;
  }
  bool key(string_t &k) override {
    if (skipping()) return true;
    static const std::string_view names[] = {"v",       "hour",  "net",      "verdict", "allowed",
                                             "control", "entry", "platform", "build",   "ip"};
    known_ = -1;
    const std::string_view name(k);
    for (int i = 0; i < 10; ++i)
      if (name.size() == names[i].size() && name == names[i]) known_ = i;
    return true;
  }
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override { return false; }

private:
  static constexpr unsigned kAll = (1u << 10) - 1;

  bool skipping() const { return skip_ > 0; }
  bool enterSkip() {
    ++skip_;
    return true;
  }
  bool leaveSkip() {
    --skip_;
    if (skip_ == 0) known_ = -1;
    return true;
  }
  bool take() {
    if (known_ >= 0) seen_ |= 1u << known_;
    known_ = -1;
    return true;
  }
  QString *textField() {
    switch (known_) {
    case 1: return &current_.hour;
    case 2: return &current_.net;
    case 3: return &current_.verdict;
    case 7: return &current_.platform;
    case 9: return &current_.ip;
    default: return nullptr;
    }
  }
  // A value that is not text (texts go through string()).
  bool scalar(const Json &v) {
    if (skipping()) return true;
    if (depth_ != 2) return false;
    try {
      switch (known_) {
      case -1: return true;
      case 0: current_.v = json::Get<qint64>::from(v); break;
      case 8: current_.build = json::Get<qint64>::from(v); break;
      case 4: current_.allowed = json::Get<bool>::from(v); break;
      case 5: current_.control = json::Get<bool>::from(v); break;
      case 6: current_.entry = json::Get<bool>::from(v); break;
      default: return false; // a text field holding something else
      }
    } catch (const DecodeError &) {
      return false;
    }
    return take();
  }

  int depth_ = 0; // 1: inside the list, 2: inside a record
  int skip_ = 0;  // nesting inside an unknown key's object or array
  int known_ = -1;
  unsigned seen_ = 0;
  NetRecord current_;
};

// JSON text of a string, as json::encode writes it (invalid UTF-8 cannot occur: it comes from QString).
void appendText(QByteArray &out, const QString &text) {
  const QByteArray utf8 = text.toUtf8();
  out.append('"');
  const bool plain = std::none_of(utf8.begin(), utf8.end(),
                                  [](char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; });
  if (plain) {
    out.append(utf8).append('"');
    return;
  }
  for (const char c : utf8) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
    case '"': out.append("\\\""); break;
    case '\\': out.append("\\\\"); break;
    case '\b': out.append("\\b"); break;
    case '\f': out.append("\\f"); break;
    case '\n': out.append("\\n"); break;
    case '\r': out.append("\\r"); break;
    case '\t': out.append("\\t"); break;
    default:
      if (u < 0x20) {
        static const char hex[] = "0123456789abcdef";
        out.append("\\u00");
        out.append(hex[u >> 4]);
        out.append(hex[u & 0xf]);
      } else {
        out.append(c);
      }
    }
  }
  out.append('"');
}

} // namespace

namespace {
// The queue as this client writes it, read in one pass: a list of records whose keys are the ten
// fields once each, texts of printable ASCII without escapes, integers of at most 18 digits, flags.
// Anything else (escapes, other bytes, other keys, numbers of other forms, any doubt) gives none, and
// the general decoder below decides; so this never accepts what that one refuses, nor reads it
// differently.
class PlainQueueReader {
public:
  explicit PlainQueueReader(const QByteArray &bytes) : p_(bytes.constData()), end_(p_ + bytes.size()) {}

  std::optional<std::vector<NetRecord>> read() {
    std::vector<NetRecord> out;
    space();
    if (!eat('[')) return std::nullopt;
    space();
    if (!eat(']')) {
      for (;;) {
        NetRecord r;
        if (!record(r)) return std::nullopt;
        out.push_back(std::move(r));
        space();
        if (eat(',')) {
          space();
          continue;
        }
        if (eat(']')) break;
        return std::nullopt;
      }
    }
    space();
    if (p_ != end_) return std::nullopt;
    return out;
  }

private:
  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool literal(std::string_view word) {
    if (size_t(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  // A text without escapes or bytes outside printable ASCII.
  bool text(std::string_view &out) {
    if (!eat('"')) return false;
    const char *start = p_;
    while (p_ < end_ && *p_ != '"') {
      const auto u = static_cast<unsigned char>(*p_);
      if (u < 0x20 || u > 0x7e || u == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out = std::string_view(start, size_t(p_ - start));
    ++p_;
    return true;
  }
  bool integer(qint64 &out) {
    const bool negative = eat('-');
    const char *start = p_;
    qint64 value = 0;
    // Digits past the 18th are counted, not added: the number is refused below, and adding them
    // could overflow.
    for (; p_ < end_ && *p_ >= '0' && *p_ <= '9'; ++p_)
      if (p_ - start < 18) value = value * 10 + (*p_ - '0');
    const auto digits = p_ - start;
    // No digits, a leading zero, too long to be sure, or a fraction or exponent following.
    if (digits == 0 || digits > 18 || (digits > 1 && *start == '0')) return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = negative ? -value : value;
    return true;
  }
  bool flag(bool &out) {
    if (literal("true")) return out = true, true;
    if (literal("false")) return out = false, true;
    return false;
  }
  bool record(NetRecord &r) {
    static constexpr std::string_view names[] = {"v",       "hour",  "net",      "verdict", "allowed",
                                                 "control", "entry", "platform", "build",   "ip"};
    if (!eat('{')) return false;
    unsigned seen = 0;
    for (;;) {
      space();
      std::string_view key;
      if (!text(key)) return false;
      int which = -1;
      for (int i = 0; i < 10; ++i)
        if (key == names[i]) which = i;
      if (which < 0 || (seen & (1u << which))) return false;
      seen |= 1u << which;
      space();
      if (!eat(':')) return false;
      space();
      std::string_view t;
      bool ok = false;
      switch (which) {
      case 0: ok = integer(r.v); break;
      case 8: ok = integer(r.build); break;
      case 4: ok = flag(r.allowed); break;
      case 5: ok = flag(r.control); break;
      case 6: ok = flag(r.entry); break;
      default:
        ok = text(t);
        if (ok) {
          QString value = QString::fromLatin1(t.data(), qsizetype(t.size()));
          if (which == 1) r.hour = std::move(value);
          else if (which == 2) r.net = std::move(value);
          else if (which == 3) r.verdict = std::move(value);
          else if (which == 7) r.platform = std::move(value);
          else r.ip = std::move(value);
        }
      }
      if (!ok) return false;
      space();
      if (eat(',')) continue;
      if (eat('}')) return seen == (1u << 10) - 1;
      return false;
    }
  }

  const char *p_;
  const char *end_;
};
} // namespace

std::optional<std::vector<NetRecord>> NetRecord::decodeList(const QByteArray &bytes) {
  if (auto plain = PlainQueueReader(bytes).read()) return plain;
  ListDecoder decoder;
  const bool ok = Json::sax_parse(bytes.constData(), bytes.constData() + bytes.size(), &decoder,
                                  nlohmann::detail::input_format_t::json, true);
  if (!ok) return std::nullopt;
  return std::move(decoder.records);
}

QByteArray NetRecord::encodeList(const std::vector<NetRecord> &records) {
  QByteArray out;
  out.reserve(qsizetype(records.size()) * 160 + 2);
  out.append('[');
  bool first = true;
  for (const NetRecord &r : records) {
    if (!first) out.append(',');
    first = false;
    out.append("{\"v\":").append(QByteArray::number(r.v));
    out.append(",\"hour\":"), appendText(out, r.hour);
    out.append(",\"net\":"), appendText(out, r.net);
    out.append(",\"verdict\":"), appendText(out, r.verdict);
    out.append(",\"allowed\":").append(r.allowed ? "true" : "false");
    out.append(",\"control\":").append(r.control ? "true" : "false");
    out.append(",\"entry\":").append(r.entry ? "true" : "false");
    out.append(",\"platform\":"), appendText(out, r.platform);
    out.append(",\"build\":").append(QByteArray::number(r.build));
    out.append(",\"ip\":"), appendText(out, r.ip);
    out.append('}');
  }
  out.append(']');
  return out;
}

NetQueue NetQueue::read() {
  NetQueue q;
  bool present = false;
  for (const QString &folder : AppFiles::folders()) {
    const auto bytes = AppFiles::readBytesIn(folder, NetQueueFile::kName);
    if (!bytes) continue;
    if (auto list = NetRecord::decodeList(*bytes)) {
      q.records = std::move(*list);
      q.undecodable = present;
      return q;
    }
    present = true;
  }
  q.undecodable = present;
  return q;
}

NetQueue NetQueue::readForRewrite() {
  NetQueue q;
  if (auto records = AppFiles::readForRewrite<std::vector<NetRecord>>(NetQueueFile::kName, NetRecord::decodeList))
    q.records = std::move(*records);
  return q;
}

bool NetQueue::write(const std::vector<NetRecord> &records) {
  try {
    AppFiles::writeData(NetRecord::encodeList(records), NetQueueFile::kName);
    return true;
  } catch (const Error &) {
    return false;
  }
}

namespace {

// Taken (2xx) or refused for good (400, 413): either way the record leaves the queue.
bool settles(int status) { return (status >= 200 && status <= 299) || status == 400 || status == 413; }

// Removes every record equal to `sent` from the latest read, under the state lock (a copy that does not
// decode is moved aside first). Any thread; never throws.
void remove(const NetRecord &sent) {
  AppFiles::Exclusive held;
  NetQueue q = NetQueue::readForRewrite();
  const auto before = q.records.size();
  std::erase(q.records, sent);
  // A failed write leaves the record queued; a later run sends it again.
  if (q.records.size() != before) (void)NetQueue::write(q.records);
}

} // namespace

NetLog::NetLog(Platform &platform, QObject *parent) : QObject(parent), platform_(platform) {
  // One removal at a time; the thread goes soon after a run.
  writer_.setMaxThreadCount(1);
  writer_.setExpiryTimeout(1000);
}

// A removal still under way ends before the object (and the platform it reads) can go.
NetLog::~NetLog() { writer_.waitForDone(); }

QString NetLog::hourStamp(const QDateTime &t) {
  return QLocale::c().toString(t.toUTC(), QStringLiteral("yyyy-MM-dd'T'HH"));
}

std::vector<NetRecord> NetLog::kept(const std::vector<NetRecord> &records, const QString &cutoff) {
  std::vector<NetRecord> out;
  out.reserve(records.size());
  for (const NetRecord &r : records)
    if (r.hour.compare(cutoff) >= 0) out.push_back(r);
  return out;
}

bool NetLog::trim(const QString &cutoff) {
  AppFiles::Exclusive held;
  // One read right before the write: the filter works on the latest successful read, so nothing the
  // extension appended before it can be lost; an undecodable file is moved aside, never replaced.
  const NetQueue q = NetQueue::readForRewrite();
  std::vector<NetRecord> keep = kept(q.records, cutoff);
  if (keep.size() != q.records.size()) (void)NetQueue::write(keep);
  return true;
}

void NetLog::flush() {
  // An undecodable file starts a run too: the run moves it aside, so the queue can grow again.
  if (const NetQueue q = NetQueue::read(); q.records.empty() && !q.undecodable) return;
  if (sending_) return;
  sending_ = true;
  QMetaObject::invokeMethod(
      this, [this] { (void)run(); }, Qt::QueuedConnection);
}

QCoro::Task<> NetLog::run() {
  QPointer<NetLog> self(this);
  Platform &platform = platform_;
  const QString cutoff = hourStamp(platform.clock->now().addSecs(-kKeepSeconds));
  std::vector<NetRecord> batch;
  if (trim(cutoff)) {
    NetQueue q = NetQueue::read();
    if (!q.undecodable) batch = std::move(q.records);
  }
  const TesselAPI api(platform.settings);
  const QUrl url = api.at(QStringLiteral("netlog"));
  auto post = [&](const NetRecord &record, API::Hold *hold) {
    API::Request request = api.request(url, QByteArrayLiteral("POST"), json::encode(record.toJson()));
    request.setHeader("Content-Type", "application/json");
    request.setTimeout(kTimeout);
    request.ephemeral = true;
    request.clock = platform.clock.get();
    request.hold = hold;
    return API::send(std::move(request));
  };
  // Records settled in this run: a copy of one later in the batch left the queue with it.
  std::vector<NetRecord> settled;
  auto isSettled = [&settled](const NetRecord &r) {
    return std::find(settled.begin(), settled.end(), r) != settled.end();
  };
  // The settled record's removal (a durable rewrite of the queue) runs on the writer thread while the
  // next record is on its way; the next removal, and the run's end, wait for it. A kill meanwhile
  // leaves that one record queued, as a kill between its answer and its removal always did: it is sent
  // again, never lost.
  QFuture<void> removing;
  std::size_t at = 0;
  std::optional<QCoro::Task<API::Result>> current;
  if (!batch.empty()) current = post(batch.front(), nullptr);
  while (current) {
    const NetRecord record = batch[at];
    // The next record's connection opens (and its handshake runs) while this one is answered; its
    // request is written only once this one has settled, so records still go one at a time and in
    // order. A run that stops closes it with nothing written.
    std::size_t next = at + 1;
    while (next < batch.size() && (batch[next] == record || isSettled(batch[next]))) ++next;
    std::unique_ptr<API::Hold> hold;
    std::optional<QCoro::Task<API::Result>> ahead;
    if (next < batch.size()) {
      hold = std::make_unique<API::Hold>();
      ahead = post(batch[next], hold.get());
    }
    std::optional<int> status;
    try {
      status = (co_await std::move(*current)).response.status;
    } catch (const Error &) {
      // Transport failure, time-out or an answer that is not HTTP: the record stays.
    }
    current.reset();
    if (!self) co_return;
    if (!status || !settles(*status)) break;
    settled.push_back(record);
    // The removal before this one has had a whole request's time; a kill from here on can send at
    // most this record again.
    if (removing.isValid()) {
      co_await removing;
      if (!self) co_return;
    }
    if (hold) hold->go();
    removing = QtConcurrent::run(&writer_, [record] { remove(record); });
    current = std::move(ahead);
    at = next;
  }
  if (removing.isValid()) {
    co_await removing;
    if (!self) co_return;
  }
  sending_ = false;
  Q_EMIT runEnded();
}

} // namespace tessel
