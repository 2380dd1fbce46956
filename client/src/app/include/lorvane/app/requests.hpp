// Requests in words and identities: the lower-case label of a request for status lines and
// notices, whether a request is the one an attachment intent waits for, and the identity of a
// connection's account.
#pragma once

#include <string>

#include "lorvane/app/drafts.hpp"
#include "lorvane/app/types.hpp"
#include "lorvane/net/messages.hpp"
#include "lorvane/protocol/request.hpp"

namespace lorvane::app {

// "join #lobby", "send PM to tester_2", "complete request", ... (never a secret).
std::string request_label(const protocol::ClientRequest& request);

// A download intent matches the download of its attachment; a reserve intent exactly the
// request it holds.
bool request_matches(const AttachmentIntent& intent, const protocol::ClientRequest& request);

// The host in ASCII lower case, the user name and the port.
Identity session_identity(const net::ConnectParams& params);

// "could not {}: not sent ({})".
std::string not_sent_text(const protocol::ClientRequest& request, std::string_view error);

}  // namespace lorvane::app
