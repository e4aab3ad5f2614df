#include "vt_link.h"

#include <cstring>

namespace zsim {

void VtLink::send(uint32_t id, uint32_t seq, const uint8_t* buf, size_t len, const sockaddr_in& to,
                  uint64_t now) {
  Station& st = _st[id];
  st.last_down = now;
  if (!st.sent) st.sent = std::make_unique<Sent>();
  memcpy(st.sent->buf[seq % RESEND].data(), buf, len);
  st.sent->len[seq % RESEND] = (uint16_t)len;
  _out.send(buf, len, to);
}

void VtLink::restart(uint32_t id) {
  auto it = _st.find(id);
  if (it != _st.end()) it->second.sent.reset();
}

void VtLink::behind(uint32_t id, const IdleReport& r, const SyncReport& hub, const sockaddr_in& to,
                    uint64_t now) {
  // Behind only on what the hub sent: those datagrams are usually still on
  // their way, and each one ends the station's wait with a new report. Only a
  // report that made no progress since the last one, well after the hub sent
  // (a step of hundreds of stations takes the hub tens of ms to send), means a loss.
  Station& st = _st[id];
  if (r.up_sent == hub.up_received && r.down_done < hub.down_sent &&
      (!st.lagging || st.lagging_down != r.down_done || now - st.last_down < LOSS_AFTER_US)) {
    st.lagging = true;
    st.lagging_down = r.down_done;
    return;
  }
  st.lagging = false;
  // Out of step: tell the station what arrived, and send again what it missed.
  uint8_t out[WIRE_MAX];
  _out.send(out, encodeSync(out, id, hub), to);
  if (!st.sent) return;
  uint32_t first = r.down_done + 1;
  if (hub.down_sent >= RESEND && first <= hub.down_sent - RESEND) first = hub.down_sent - RESEND + 1;
  for (uint32_t q = first; q <= hub.down_sent; q++) {
    size_t slot = q % RESEND;
    _c.resends++;
    _out.send(st.sent->buf[slot].data(), st.sent->len[slot], to);
  }
}

} // namespace zsim
