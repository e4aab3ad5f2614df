/*
 * Pure decisions over the arguments, each an ordered chain of tests in which the first match wins.
 */
#include "RoutingPolicy.h"

namespace mesh {

bool isFloodHopLimitExceeded(const Packet* packet, uint8_t flood_max, uint8_t flood_max_unscoped,
                             uint8_t flood_max_advert) {
  uint8_t hops = packet->getPathHashCount();
  // The limits are exclusive: with flood_max 3 a packet with 2 hops passes and one with 3 is over,
  // so a limit of 0 stops even a packet with no hops.
  if (hops >= flood_max) return true;
  if (packet->getRouteType() == ROUTE_FLOOD && hops >= flood_max_unscoped) return true;
  if (packet->getPayloadType() == PAYLOAD_ADVERT && hops >= flood_max_advert) return true;
  return false;
}

ReplyRoute chooseReplyRoute(bool inbound_is_flood, bool have_supplied_path, bool have_out_path) {
  // Tested first, so a path supplied in a request that came by flood is not used.
  if (inbound_is_flood) return REPLY_ROUTE_PATH_RETURN;
  if (have_supplied_path) return REPLY_ROUTE_DIRECT_SUPPLIED;
  if (have_out_path) return REPLY_ROUTE_DIRECT_OUT_PATH;
  return REPLY_ROUTE_FLOOD;
}

ReplyScope chooseReplyScope(bool request_scope_known, bool request_was_unscoped_flood, bool default_scope_known) {
  if (request_scope_known) return REPLY_SCOPE_REQUEST;
  if (!request_was_unscoped_flood && default_scope_known) return REPLY_SCOPE_DEFAULT;
  return REPLY_SCOPE_NONE;
}

} // namespace mesh
