#include "engine/packet/win_divert_layer.h"

#include <cerrno>
#include <utility>

ServiceControl::ServiceControl(std::shared_ptr<divert::ServiceControl> control)
    : control_(control ? std::move(control) : std::make_shared<divert::ServiceControl>()) {}

void ServiceControl::installed(const std::string& name) { serviceName_ = name; }

bool ServiceControl::stop() {
  if (serviceName_.empty()) return true;
  if (control_->stop(serviceName_)) return true;
  lastError_ = errno != 0 ? errno : EIO;
  return false;
}

bool ServiceControl::remove() {
  if (serviceName_.empty()) return true;
  bool ok = stop();
  if (!control_->remove(serviceName_)) {
    lastError_ = errno != 0 ? errno : EIO;
    ok = false;
  }
  serviceName_.clear();
  return ok;
}

WinDivertLayer::WinDivertLayer(divert::DeviceOptions options)
    : serviceName_(options.service), services_(nullptr) {
  device_ = divert::makeDevice(std::move(options));
}

WinDivertLayer::WinDivertLayer(std::unique_ptr<divert::Device> device, std::string serviceName,
                               std::shared_ptr<divert::ServiceControl> control)
    : device_(std::move(device)), serviceName_(std::move(serviceName)), services_(std::move(control)) {}

WinDivertLayer::~WinDivertLayer() { close(); }

int WinDivertLayer::open(std::string_view filter, int layer, int priority, std::uint64_t flags) {
  device_->close();
  services_.remove();
  const int result = device_->open(filter, layer, priority, flags);
  if (result != divert::kResultOk) {
    // The device already left nothing installed; close keeps the layer in
    // one known state whatever the failure was.
    close();
    return result;
  }
  services_.installed(serviceName_);
  return divert::kResultOk;
}

int WinDivertLayer::recv(void* packet, std::size_t capacity, divert::Address* address, std::size_t* readLength) {
  return device_->recv(packet, capacity, address, readLength);
}

int WinDivertLayer::send(const void* packet, std::size_t length, const divert::Address& address,
                         std::size_t* writeLength) {
  return device_->send(packet, length, address, writeLength);
}

void WinDivertLayer::cancel() { device_->cancel(); }

void WinDivertLayer::close() {
  device_->close();
  services_.remove();
}

bool WinDivertLayer::isOpen() const { return device_->isOpen(); }

int WinDivertLayer::lastError() const { return device_->lastError(); }
