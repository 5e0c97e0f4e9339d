// The connection of protocol major version 6: version 5 with every feature of its minors on.
#pragma once

#include "driver/internal/vorn/vorn5.h"

namespace vyrna::internal::vorn {

// Each state takes the number of its vorn5 counterpart, so a vorn6 state compares equal to the
// matching vorn5 one and can be stored in the shared state field.
enum vorn6State : int {
    vorn6Ready = vorn5Ready,
    vorn6Streaming = vorn5Streaming,
    vorn6Tx = vorn5Tx,
    vorn6StreamingTx = vorn5StreamingTx,
    vorn6Failed = vorn5Failed,
    vorn6Dead = vorn5Dead,
    vorn6Unauthorized = vorn5Unauthorized,
};

// Adds no members; all that sets it apart from vorn5 is the major number 6 handed to the base
// constructor.
class vorn6 final : public vorn5 {
public:
    vorn6(std::string serverName, std::shared_ptr<racing::Socket> conn, idb::ConnectionErrorListener* errorListener,
          log::Logger* logger, log::VornLogger* vornLogger)
        : vorn5(6, std::move(serverName), std::move(conn), errorListener, logger, vornLogger) {}
};

// Builds the connection inside a shared_ptr, passing each argument on unchanged to the
// constructor.
inline std::shared_ptr<vorn6> NewVorn6(std::string serverName, std::shared_ptr<racing::Socket> conn,
                                       idb::ConnectionErrorListener* errorListener, log::Logger* logger,
                                       log::VornLogger* vornLogger) {
    return std::make_shared<vorn6>(std::move(serverName), std::move(conn), errorListener, logger, vornLogger);
}

}  // namespace vyrna::internal::vorn
