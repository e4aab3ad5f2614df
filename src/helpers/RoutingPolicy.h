#pragma once
// The repeater's small routing decisions, free of any node state: hop limits
// per kind of flood, and how a reply is routed and scoped.
#include <Packet.h>
#include <stdint.h>

namespace mesh {

enum ReplyRoute : uint8_t {
  REPLY_ROUTE_PATH_RETURN = 0,    // returned-path packet carrying the reply (request came by flood)
  REPLY_ROUTE_DIRECT_SUPPLIED = 1, // direct along the path supplied in the request
  REPLY_ROUTE_DIRECT_OUT_PATH = 2, // direct along the path stored for the client
  REPLY_ROUTE_FLOOD = 3,
};

enum ReplyScope : uint8_t {
  REPLY_SCOPE_REQUEST = 0, // within the region of the request
  REPLY_SCOPE_DEFAULT = 1, // within the node's default region
  REPLY_SCOPE_NONE = 2,    // plain flood
};

// The flood limit applies to every flood, the unscoped one to floods without
// transport codes, the advert one to adverts of either flood route.
bool isFloodHopLimitExceeded(const Packet* packet, uint8_t flood_max, uint8_t flood_max_unscoped,
                             uint8_t flood_max_advert);

ReplyRoute chooseReplyRoute(bool inbound_is_flood, bool have_supplied_path, bool have_out_path);

// A request that came as an unscoped flood is answered unscoped, even when a
// default region exists.
ReplyScope chooseReplyScope(bool request_scope_known, bool request_was_unscoped_flood, bool default_scope_known);

} // namespace mesh
