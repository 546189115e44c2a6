/*
 * Connects by device ID: the rendezvous client turns the ID into a path, and connect_path dials it
 * and signs in.
 */
#include "tervalon/session/connect_id.h"

namespace tervalon::session::controller {

Task<Result<Started>> connect_id(transport::Node node,
                                 std::shared_ptr<const rendezvous::RendezvousClient> client,
                                 std::string device_id, SignIn sign_in, ProgressFn on_progress,
                                 Options options, transport::ConnectTimings timings) {
  if (on_progress) on_progress(kStageLocating);
  auto found = co_await client->request(device_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // Makes the host greet with the ID that was asked for, unless the caller already expects a
  // particular one.
  if (!sign_in.expected_device_id) sign_in.expected_device_id = std::move(device_id);
  co_return co_await connect_path(std::move(node), std::move(*found), std::move(sign_in),
                                  std::move(on_progress), std::move(options), timings);
}

}  // namespace tervalon::session::controller
