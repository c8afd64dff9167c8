#pragma once
// Whitelist-mode detection: asking the running tunnel whether the network lets only a whitelist of
// sites through, and the one notice per episode ("whitelistPosted" in the user defaults, so an episode
// spans restarts).
#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QObject;

namespace tessel {

class Clock;
struct Platform;
class TunnelManager;

class WhitelistDetector {
public:
  // The notice: its identifier (a new one replaces the shown one) and title.
  static const QString kNoticeIdentifier;
  static const QString kNoticeTitle;
  // The explanation ("whitelist.text"): the notice's body, also the main window's line.
  static QString noticeText();
  // The user default that says the notice was given for the current episode.
  static const QString kPostedKey;

  struct Reply {
    bool active = false; // the network is in whitelist-only mode now
    bool shown = false;  // the user is to be told (once while it stays true)
    bool operator==(const Reply &) const = default;
  };

  explicit WhitelistDetector(Platform &platform) : platform_(platform) {}

  // The provider's reply {"active": flag, "shown": flag}: both keys required booleans; other keys are
  // ignored.
  static std::optional<Reply> decode(const QByteArray &reply);

  // One poll ({"whitelist":true}) to a tunnel-provider session while the tunnel is up (2, 3, 4). None,
  // without sending, when it is not up or there is no provider session; none when the message is
  // refused, the reply is absent or does not decode, or no reply has come within kProviderReplyWait
  // (providerreply.h) on `clock` (the late reply is dropped). When `context` (a main-thread object,
  // the caller) is destroyed before the reply, the task ends with none on a later main-loop turn and the
  // late reply is dropped.
  static QCoro::Task<std::optional<Reply>> ask(std::shared_ptr<TunnelManager> manager, int status, Clock &clock,
                                               QObject *context);

  // Applies a decoded reply to the state `wasActive` and returns the new whitelistActive (reply.active):
  // logs "wl.screen" on a change; with `shown`, posts the notice and logs "wl.notice" unless it was
  // already given for this episode; without `shown`, ends the episode.
  bool apply(const Reply &reply, bool wasActive) const;

  // The whitelistActive after a poll, given the status when its reply came: while the tunnel is still
  // up, a decoded reply is applied (apply) and an absent one leaves `wasActive`; once the tunnel is
  // down, false, and the reply is dropped unapplied (nothing logged, posted or stored).
  bool settle(const std::optional<Reply> &reply, int statusNow, bool wasActive) const;

  // Posts the system notification; its outcome is ignored.
  void postNotice() const;

private:
  Platform &platform_;
};

} // namespace tessel
