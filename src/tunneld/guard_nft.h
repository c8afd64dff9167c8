#pragma once
// The leak guard: one inet table of the service's own, loaded and read back over nfnetlink (libmnl; no
// `nft` process, no text parsed):
//
//   table inet NAME {
//     set entrances { type ipv4_addr }
//     set guarded   { type ipv4_addr; flags interval; auto-merge }
//     chain postrouting {
//       type filter hook postrouting priority filter; policy accept;
//       oifname "TUNNEL" accept
//       ip daddr @entrances accept
//       ip daddr @guarded drop
//     }
//   }
//
// Postrouting, not output: it sees every packet after the routing decision (forwarded ones too), and
// the output hook's match also dropped the tunnel's own traffic. load() replaces the table in one
// nf_tables transaction (an add-if-absent, a delete and the new table, its sets, elements, chain and
// rules in one batch, one send), the guarded ranges merged here first (overlaps and neighbours joined:
// what auto-merge does in nft), encoded as nft encodes them, so `nft list` shows the table above. It
// then reads the table back (table, chains, sets, every element, the rules' expressions) and checks
// it piece by piece. As nft's text (libnftables, `nft -f`) the same load took 0.6-1.3 s at 74,000
// intervals, its parser and interval pass a good part of it, and nft's listing of one table, which
// fetches and prints every element, 0.5-0.9 s more.
// intact() compares the kernel's table with the reading after the load; while the ruleset's generation
// has not moved since, nothing can differ and it reads nothing. changedFd() is a NETLINK_NETFILTER
// socket in the NFNLGRP_NFTABLES group: readable after any ruleset change in the namespace, not after
// the guard's own loads (it leaves the group while one commits: the kernel builds an event for every
// element for a listener).
#include "tunneld/seams.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tessel::tunneld {

// Closed intervals [first, last] (host order), sorted, with overlapping and adjacent ones joined.
using Intervals = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
Intervals mergedIntervals(const std::vector<Prefix4> &prefixes);
void mergeIntervals(Intervals &intervals);

// An interface name nftables and the kernel both take as written: 1-15 of [A-Za-z0-9_.-].
bool validInterfaceName(const std::string &name);

} // namespace tessel::tunneld
