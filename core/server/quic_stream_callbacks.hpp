// The QUIC callbacks that hand a connection's stream events to its HTTP/3 layer, the same on the
// server's side and the client's. Only what both sides do alike is here; handshake, stream close
// and connection ids stay with each side.
#pragma once

#include <cstddef>
#include <cstdint>

#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace vandrelle::server {

// The crypto callbacks of the QUIC handshake and key updates that both sides take as they come;
// the side sets its own initial and retry callbacks.
inline void set_shared_crypto_callbacks(ngtcp2_callbacks& c) {
  c.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  c.encrypt = ngtcp2_crypto_encrypt_cb;
  c.decrypt = ngtcp2_crypto_decrypt_cb;
  c.hp_mask = ngtcp2_crypto_hp_mask_cb;
  c.update_key = ngtcp2_crypto_update_key_cb;
  c.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  c.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  c.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  c.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
}

// Stream data in, acknowledgements, resets and a raised stream window, passed to the HTTP/3
// connection. `Side` is the object behind the connection's user data: `h3`, its HTTP/3 connection
// (null until the handshake has set it up), and `last_error`, the reason the connection closes with.
// Bytes the HTTP/3 layer used open the flow-control windows by as much; bytes it refuses close the
// connection with the HTTP/3 error that refused them.
template <class Side>
void set_h3_stream_callbacks(ngtcp2_callbacks& c) {
  c.recv_stream_data = [](ngtcp2_conn* qc, std::uint32_t flags, std::int64_t id, std::uint64_t,
                          const std::uint8_t* data, std::size_t len, void* ud, void*) -> int {
    Side& side = *static_cast<Side*>(ud);
    if (side.h3 == nullptr) return NGTCP2_ERR_CALLBACK_FAILURE;
    const nghttp3_ssize used =
        nghttp3_conn_read_stream(side.h3, id, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    if (used < 0) {
      ngtcp2_connection_close_error_set_application_error(
          &side.last_error, nghttp3_err_infer_quic_app_error_code(static_cast<int>(used)), nullptr, 0);
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    ngtcp2_conn_extend_max_stream_offset(qc, id, static_cast<std::uint64_t>(used));
    ngtcp2_conn_extend_max_offset(qc, static_cast<std::uint64_t>(used));
    return 0;
  };
  c.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t len, void* ud,
                                  void*) -> int {
    Side& side = *static_cast<Side*>(ud);
    return side.h3 != nullptr && nghttp3_conn_add_ack_offset(side.h3, id, len) != 0
               ? NGTCP2_ERR_CALLBACK_FAILURE
               : 0;
  };
  c.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* ud, void*) -> int {
    Side& side = *static_cast<Side*>(ud);
    return side.h3 != nullptr && nghttp3_conn_shutdown_stream_read(side.h3, id) != 0
               ? NGTCP2_ERR_CALLBACK_FAILURE
               : 0;
  };
  c.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) -> int {
    Side& side = *static_cast<Side*>(ud);
    return side.h3 != nullptr && nghttp3_conn_unblock_stream(side.h3, id) != 0 ? NGTCP2_ERR_CALLBACK_FAILURE
                                                                               : 0;
  };
}

}  // namespace vandrelle::server
