#include "timers.h"

#include <algorithm>

namespace tessel::engine {

TimerSettings TimerSettings::scaled(int divisor) const {
  TimerSettings t = *this;
  if (divisor <= 1) return t;
  for (Instant *v : {&t.rekeyAfterTime, &t.rejectAfterTime, &t.rekeyAttemptTime, &t.rekeyTimeout, &t.keepaliveTimeout,
                     &t.persistentKeepalive})
    *v /= divisor;
  return t;
}

bool PeerTimers::sessionUsable(Instant now, std::uint64_t counter) const {
  return sessionStart && now - *sessionStart < s.rejectAfterTime && counter < s.rejectAfterMessages;
}

void PeerTimers::packetQueued(Instant now, std::uint64_t nextCounter) {
  if (!sessionUsable(now, nextCounter)) wantHandshake();
}

void PeerTimers::initiationSent(Instant now, Instant jitter) {
  if (!attemptStart) attemptStart = now;
  lastInitiation = now;
  retransmitAt = now + s.rekeyTimeout + std::clamp(jitter, Instant(0), kMaxRekeyJitter);
  initiationWanted = false;
  if (s.persistentKeepalive > Instant(0)) persistentAt = now + s.persistentKeepalive;
}

void PeerTimers::sessionDerived(Instant now, bool weInitiated) {
  sessionStart = now;
  sessionInitiated = weInitiated;
  receiveRekeyDone = false;
  attemptStart.reset();
  retransmitAt.reset();
  initiationWanted = false;
  wipeAt = now + 3 * s.rejectAfterTime;
}

void PeerTimers::packetSent(Instant now, bool isData, std::uint64_t counter) {
  // Anything sent answers what came in.
  keepaliveAt.reset();
  if (s.persistentKeepalive > Instant(0)) persistentAt = now + s.persistentKeepalive;
  if (!isData) return;
  // Keepalives do not start it: they would keep a silent peer's handshakes going for nothing.
  if (!newHandshakeAt) newHandshakeAt = now + s.keepaliveTimeout + s.rekeyTimeout;
  if (sessionStart &&
      (counter >= s.rekeyAfterMessages || (sessionInitiated && now - *sessionStart >= s.rekeyAfterTime)))
    wantHandshake();
}

void PeerTimers::packetReceived(Instant now, bool isData) {
  newHandshakeAt.reset();
  if (!isData) return;
  if (!keepaliveAt) keepaliveAt = now + s.keepaliveTimeout;
  if (sessionStart && sessionInitiated && !receiveRekeyDone &&
      now - *sessionStart >= s.rejectAfterTime - s.keepaliveTimeout - s.rekeyTimeout) {
    receiveRekeyDone = true;
    wantHandshake();
  }
}

PeerTimers::Actions PeerTimers::poll(Instant now) {
  Actions a;
  if (wipeAt && now >= *wipeAt) {
    a.wipeKeys = true;
    wipeAt.reset();
    sessionStart.reset();
    attemptStart.reset();
    retransmitAt.reset();
    keepaliveAt.reset();
    newHandshakeAt.reset();
    initiationWanted = false;
  }
  if (newHandshakeAt && now >= *newHandshakeAt) {
    newHandshakeAt.reset();
    wantHandshake();
  }
  if (attemptStart) {
    if (retransmitAt && now >= *retransmitAt) {
      if (now - *attemptStart >= s.rekeyAttemptTime) {
        a.giveUp = true;
        attemptStart.reset();
        retransmitAt.reset();
        initiationWanted = false;
      } else {
        a.sendInitiation = true;
      }
    }
  } else if (initiationWanted && (!lastInitiation || now - *lastInitiation >= s.rekeyTimeout)) {
    a.sendInitiation = true;
  }
  if (keepaliveAt && now >= *keepaliveAt) {
    a.sendKeepalive = true;
    keepaliveAt.reset();
  }
  if (s.persistentKeepalive > Instant(0) && (!persistentAt || now >= *persistentAt)) {
    a.sendKeepalive = true;
    persistentAt = now + s.persistentKeepalive;
  }
  return a;
}

std::optional<Instant> PeerTimers::nextDeadline() const {
  std::optional<Instant> next;
  const auto take = [&](std::optional<Instant> t) {
    if (t && (!next || *t < *next)) next = t;
  };
  take(wipeAt);
  take(newHandshakeAt);
  if (attemptStart) take(retransmitAt);
  else if (initiationWanted) take(lastInitiation ? *lastInitiation + s.rekeyTimeout : Instant::min());
  take(keepaliveAt);
  if (s.persistentKeepalive > Instant(0)) take(persistentAt ? *persistentAt : Instant::min());
  return next;
}

} // namespace tessel::engine
