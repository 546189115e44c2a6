// The QUIC endpoint's ngtcp2 callbacks (run inside ngtcp2 calls, with the endpoint lock held) and
// the settings a new connection starts with.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quic_ops.h"
#include "tervalon/base/random.h"

namespace tervalon::transport::detail {
namespace {

Conn* conn_of(void* user_data) { return static_cast<Conn*>(user_data); }

// Raw, without a reference count per packet: callbacks use it before any erase of the stream.
Stream* find_stream(Conn& c, std::int64_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second.get();
}


void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  random::fill({dest, len});
}

int cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                   void* user_data) {
  auto* c = conn_of(user_data);
  std::uint8_t buf[NGTCP2_MAX_CIDLEN];
  for (;;) {
    new_cid_bytes(*c->core, buf, cidlen);
    if (!c->core->by_cid.contains(cid_key(buf, cidlen))) break;
  }
  ngtcp2_cid_init(cid, buf, cidlen);
  random::fill({token, NGTCP2_STATELESS_RESET_TOKENLEN});
  auto key = cid_key(buf, cidlen);
  c->core->by_cid[key] = c->shared_from_this();
  c->cids.push_back(std::move(key));
  return 0;
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto* c = conn_of(user_data);
  auto key = cid_key(cid->data, cid->datalen);
  auto it = c->core->by_cid.find(key);
  if (it != c->core->by_cid.end() && it->second.get() == c) {
    c->core->by_cid.erase(it);
    ++c->core->cid_epoch;
  }
  std::erase(c->cids, key);
  return 0;
}

// A server that released its TLS session after the handshake takes no more handshake messages;
// a client sends none once the handshake is done (TLS 1.3 over QUIC has no client ticket or key
// update), so one that does breaks the protocol.
int cb_recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset,
                        const std::uint8_t* data, std::size_t len, void* user_data) {
  if (!ngtcp2_conn_get_tls_native_handle(conn)) return NGTCP2_ERR_CALLBACK_FAILURE;
  return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, user_data);
}

int cb_handshake_completed(ngtcp2_conn*, void* user_data) {
  conn_of(user_data)->handshake_done = true;
  return 0;
}

// ngtcp2 0.12.1 never closes a stream the peer opened in one direction (fixed upstream in
// 0.14), so neither its close callback nor the stream credit that should follow ever comes.
// Such a stream is done for us once its end or its reset has arrived: credit the peer another
// stream then, exactly once, and stop tracking it.
void release_remote_uni(Conn& c, ngtcp2_conn* conn, std::int64_t id) {
  if (ngtcp2_is_bidi_stream(id) || ngtcp2_conn_is_local_stream(conn, id)) return;
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return;
  c.streams.erase(it);
  ngtcp2_conn_extend_max_streams_uni(conn, 1);
}

int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
  auto* c = conn_of(user_data);
  auto s = std::make_shared<Stream>();
  s->id = id;
  const bool bidi = ngtcp2_is_bidi_stream(id);
  s->can_recv = true;
  s->can_send = bidi;
  c->streams[id] = s;
  (bidi ? c->in_bidi : c->in_uni).push_back(s);
  c->w.wake();
  return 0;
}

int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* user_data, void*) {
  auto* c = conn_of(user_data);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  Stream* s = it->second.get();
  if (len > 0) {
    if (s->stopped_local) {
      ngtcp2_conn_extend_max_offset(c->conn, len);
    } else {
      std::size_t off = 0;
      if (!s->reader_buf.empty() && s->rq.empty()) {
        off = std::min(len, s->reader_buf.size() - s->reader_got);
        std::memcpy(s->reader_buf.data() + s->reader_got, data, off);
        s->reader_got += off;
      }
      while (off < len) {
        if (s->rq.empty() || s->rq.back().room() == 0) s->rq.push_back(c->core->blocks.take());
        auto& b = s->rq.back();
        const std::size_t n = std::min(b.room(), len - off);
        std::memcpy(b.data.get() + b.size, data + off, n);
        b.size += n;
        off += n;
      }
      s->rq_bytes += len;
    }
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_recv = true;
  if (!s->wake_queued) {
    s->wake_queued = true;
    c->recv_wakes.push_back(it->second);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) release_remote_uni(*c, c->conn, id);
  return 0;
}

int cb_acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                std::uint64_t len, void* user_data, void*) {
  auto* c = conn_of(user_data);
  auto s = find_stream(*c, id);
  if (!s) return 0;
  s->acked = std::max(s->acked, offset + len);
  while (!s->chunks.empty() && s->chunks.front().offset + s->chunks.front().size <= s->acked) {
    c->core->blocks.give(std::move(s->chunks.front()));
    s->chunks.pop_front();
  }
  // Only a waiting writer and stopped() care, the latter once everything is acknowledged: no
  // wake-up per acknowledged packet.
  if (s->writer_waiting || (s->fin_sent && s->acked >= s->written)) wake_writer(*c, *s);
  return 0;
}

int cb_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                    std::uint64_t app_error_code, void* user_data, void*) {
  auto* c = conn_of(user_data);
  auto s = find_stream(*c, id);
  if (s) {
    // 0.12 has no callback for a received STOP_SENDING: its code shows when the stream closes
    // with our side neither finished and acknowledged nor reset by us.
    if (s->can_send && !s->reset_local && !(s->fin_sent && s->acked >= s->written) &&
        (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
      s->stopped_by_peer = true;
      s->stop_code = app_error_code;
    }
    s->closed = true;
    if (!s->fin_recv && !s->reset_code && s->can_recv &&
        (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
      s->reset_code = app_error_code;
    }
    s->chunks.clear();
    s->send_w.wake();
    s->recv_w.wake();
    c->streams.erase(id);
  }
  // Credit the peer another stream once one of its streams is gone (its one-way streams were
  // credited when their end arrived, see release_remote_uni).
  if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id)) {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }
  return 0;
}

int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                    void* user_data, void*) {
  auto* c = conn_of(user_data);
  if (auto s = find_stream(*c, id)) {
    if (!s->fin_recv || s->rq_bytes > 0) s->reset_code = code;
    s->recv_w.wake();
  }
  release_remote_uni(*c, c->conn, id);
  return 0;
}

int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data,
                              void*) {
  auto* c = conn_of(user_data);
  if (auto s = find_stream(*c, id)) s->blocked = false;
  return 0;
}

int cb_extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
  conn_of(user_data)->w.wake();
  return 0;
}

int cb_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                     void* user_data) {
  auto* c = conn_of(user_data);
  const std::size_t limit = c->stranger ? c->tcfg->until_vouched->datagram_receive_buffer
                                        : c->tcfg->datagram_receive_buffer;
  if (len > limit) return 0;
  c->dg_in.emplace_back(data, data + len);
  c->dg_in_bytes += len;
  while (c->dg_in_bytes > limit) {
    c->dg_in_bytes -= c->dg_in.front().size();
    c->dg_in.pop_front();
  }
  c->dg_w.wake();
  return 0;
}

}  // namespace

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<TlsLink*>(ref->user_data)->conn;
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb;
  std::memset(&cb, 0, sizeof(cb));
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = cb_recv_crypto_data;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.handshake_completed = cb_handshake_completed;
  cb.stream_open = cb_stream_open;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked_stream_data_offset;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_stream_data = cb_extend_max_stream_data;
  cb.extend_max_local_streams_bidi = cb_extend_max_local_streams;
  cb.extend_max_local_streams_uni = cb_extend_max_local_streams;
  cb.recv_datagram = cb_recv_datagram;
  return cb;
}

namespace {

void trace_printf(void*, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

}  // namespace

void make_settings(const TransportConfig& t, ngtcp2_settings& s, ngtcp2_transport_params& p) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  // BBR: 0.12's CUBIC and Reno can freeze their window on a tiny early RTT sample.
  s.cc_algo = NGTCP2_CC_ALGO_BBR;
  s.max_tx_udp_payload_size = kMaxUdpPayload;
  s.ack_thresh = 2;
  s.max_window = t.max_connection_receive_window;
  s.max_stream_window = t.max_stream_receive_window;
  s.handshake_timeout = to_ns(t.handshake_timeout);
  if (std::getenv("TERVALON_QUIC_TRACE")) s.log_printf = trace_printf;

  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  p.initial_max_stream_data_uni = t.stream_receive_window;
  p.initial_max_data = t.connection_receive_window;
  p.initial_max_streams_bidi = t.max_streams_bidi;
  p.initial_max_streams_uni = t.max_streams_uni;
  p.max_idle_timeout = to_ns(t.idle_timeout);
  p.max_datagram_frame_size = 65535;
}

void finish_setup(Conn& c) {
  c.link.conn = c.conn;
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls.session);
  ngtcp2_conn_set_keep_alive_timeout(c.conn, to_ns(c.tcfg->keep_alive));
}

void register_cid(Conn& c, const std::uint8_t* data, std::size_t len) {
  auto key = cid_key(data, len);
  c.core->by_cid[key] = c.shared_from_this();
  c.cids.push_back(std::move(key));
}

}  // namespace tervalon::transport::detail
