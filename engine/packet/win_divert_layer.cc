/*
 * Forwards each call to one owned divert::Device. Only open adds steps: it closes any previous
 * device first, and it closes again after a failure so the layer ends in one known state. The
 * destructor closes too, so the device's service does not outlive the layer.
 */
#include "engine/packet/win_divert_layer.h"

#include <utility>

// The device comes from divert::makeDevice, configured by the given options.
WinDivertLayer::WinDivertLayer(divert::DeviceOptions options) : device_(divert::makeDevice(std::move(options))) {}

WinDivertLayer::WinDivertLayer(std::unique_ptr<divert::Device> device) : device_(std::move(device)) {}

WinDivertLayer::~WinDivertLayer() { close(); }

int WinDivertLayer::open(std::string_view filter, int layer, int priority, std::uint64_t flags) {
  // Closing first lets open be called again on an open layer.
  device_->close();
  const int result = device_->open(filter, layer, priority, flags);
  if (result != divert::kResultOk) {
    // The device already left nothing installed; close keeps the layer in
    // one known state whatever the failure was.
    close();
    return result;
  }
  return divert::kResultOk;
}

int WinDivertLayer::recv(void* packet, std::size_t capacity, divert::Address* address, std::size_t* readLength) {
  return device_->recv(packet, capacity, address, readLength);
}

int WinDivertLayer::send(const void* packet, std::size_t length, const divert::Address& address,
                         std::size_t* writeLength) {
  return device_->send(packet, length, address, writeLength);
}

int WinDivertLayer::sendAndBypassFlow(const void* packet, std::size_t length, const divert::Address& address,
                                      std::size_t* writeLength) {
  return device_->sendAndBypassFlow(packet, length, address, writeLength);
}

void WinDivertLayer::discardLast() { device_->discardLast(); }

divert::DeviceStats WinDivertLayer::stats() const { return device_->stats(); }

void WinDivertLayer::cancel() { device_->cancel(); }

void WinDivertLayer::close() { device_->close(); }

bool WinDivertLayer::isOpen() const { return device_->isOpen(); }

int WinDivertLayer::lastError() const { return device_->lastError(); }
