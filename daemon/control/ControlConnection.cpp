#include "daemon/control/ControlConnection.h"

#include <asio/co_spawn.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "daemon/contract/ControlFrame.h"
#include "daemon/system/DaemonLog.h"

namespace velmora {

ControlConnection::ControlConnection(ControlClientId id, std::shared_ptr<SerialQueue> queue,
                                     Socket socket, std::weak_ptr<ControlHandler> handler)
    : id_(id), queue_(std::move(queue)), socket_(std::move(socket)), handler_(std::move(handler)) {}

void ControlConnection::start(std::function<void(ControlClientId)> onEnded) {
  onEnded_ = std::move(onEnded);
  asio::co_spawn(queue_->executor(), readLoop(), [self = shared_from_this()](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      daemonLog("[xpc] client " + std::to_string(self->id_) + " ended by " + x.what());
    }
  });
}

void ControlConnection::close() {
  queue_->sync([this] {
    std::error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
  });
}

asio::awaitable<void> ControlConnection::readLoop() {
  const auto self = shared_from_this();
  for (;;) {
    std::error_code ec;
    uint8_t header[4];
    co_await asio::async_read(socket_, asio::buffer(header),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const auto length = controlFrameLength(header);
    if (!length) {
      daemonLog("[xpc] client " + std::to_string(id_) + " sent a frame of bad length; closing");
      break;
    }
    std::string body(*length, '\0');
    co_await asio::async_read(socket_, asio::buffer(body),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (!handle(body)) {
      daemonLog("[xpc] client " + std::to_string(id_) + " sent a malformed message; closing");
      break;
    }
  }
  std::error_code ignored;
  socket_.close(ignored);
  daemonLog("[xpc] client " + std::to_string(id_) + " disconnected");
  if (auto handler = handler_.lock()) handler->clientGone(id_);
  if (onEnded_) onEnded_(id_);
}

bool ControlConnection::handle(const std::string& body) {
  const auto message = nlohmann::json::parse(body, nullptr, false);
  if (!message.is_object()) return false;
  const auto id = message.find("id");
  const auto method = message.find("method");
  if (id == message.end() || !id->is_number_integer() || method == message.end() ||
      !method->is_string()) {
    return false;
  }
  auto handler = handler_.lock();
  if (!handler) return false;
  const nlohmann::json requestId = *id;
  if (*method == "apply") {
    const auto config = message.find("config");
    const bool accepted =
        handler->applyConfig(id_, config == message.end() ? nlohmann::json() : *config);
    send({{"id", requestId}, {"accepted", accepted}});
    return true;
  }
  if (*method == "status") {
    handler->status([weakSelf = weak_from_this(), requestId](std::optional<nlohmann::json> status) {
      auto self = weakSelf.lock();
      if (!self) return;
      self->queue_->async([self, requestId, status = std::move(status)] {
        self->send({{"id", requestId}, {"status", status.value_or(nullptr)}});
      });
    });
    return true;
  }
  return false;
}

void ControlConnection::send(const nlohmann::json& message) {
  if (!socket_.is_open()) return;
  outbox_.push_back(encodeControlFrame(message));
  if (!writing_) writeNext();
}

void ControlConnection::writeNext() {
  if (outbox_.empty()) {
    writing_ = false;
    return;
  }
  writing_ = true;
  asio::async_write(socket_, asio::buffer(outbox_.front()),
                    [self = shared_from_this()](const std::error_code& ec, size_t) {
                      if (ec) {
                        std::error_code ignored;
                        self->socket_.close(ignored);
                        self->outbox_.clear();
                        self->writing_ = false;
                        return;
                      }
                      self->outbox_.pop_front();
                      self->writeNext();
                    });
}

}  // namespace velmora
