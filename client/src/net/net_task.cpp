/*
 * Joins the network task to its real connector: both overloads end in run_net_task, which gets a
 * source of TLS configurations and a factory of TLS streams.
 */
#include "lorvane/net/net_task.hpp"

#include "task_driver.hpp"
#include "tls_connection.hpp"

namespace lorvane::net {

// Blocks while the extra CA file is read, if ca_cert names one.
Result<SharedTlsConfig> tls_client_config_from_settings(const ConnectParams& params) {
    return tls_client_config_from_path(params.ca_cert);
}

// The runtime is held by reference across the wait, so it must outlive the task.
asio::awaitable<void> net_task(runtime::Runtime& rt, runtime::Receiver<NetCommand> commands,
                               runtime::Sender<NetEvent> events) {
    co_await net_task(rt, std::move(commands), std::move(events), NetOptions::defaults());
}

asio::awaitable<void> net_task(runtime::Runtime& rt, runtime::Receiver<NetCommand> commands,
                               runtime::Sender<NetEvent> events, NetOptions options) {
    co_await run_net_task(rt, std::move(commands), std::move(events), std::move(options),
                          Connector{tls_client_config_from_settings, tls_stream_factory(rt)});
}

}  // namespace lorvane::net
