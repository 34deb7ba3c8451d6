// Per-slot trampolines from the context-free flash interface to the FlashPart bound to the slot.
#include "platform/flash_provider.h"

#include "platform/platform.h"

#include <array>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace sim {

namespace {

// A null entry marks a free slot, so the array records which slots are taken as well as where
// calls go. The entries are atomic because the slot functions read them without holding
// gBindingMutex.
constinit std::array<std::atomic<FlashPart*>, kFlashProviderSlots> gBoundParts{};
// Held while a provider searches for, claims or releases a slot. Without it two constructors could
// both see the same entry as null and claim it.
std::mutex gBindingMutex;

template <size_t Slot>
struct SlotFunctions {
  static EFI_STATUS EFIAPI Read(UINT64 address, UINTN size, VOID* destination) {
    FlashPart* part = gBoundParts[Slot].load();
    return part ? part->Read(address, size, destination) : EFI_NOT_READY;
  }
  static EFI_STATUS EFIAPI Erase(UINT64 address, UINTN size) {
    FlashPart* part = gBoundParts[Slot].load();
    return part ? part->Erase(address, size) : EFI_NOT_READY;
  }
  static EFI_STATUS EFIAPI Write(UINT64 address, UINTN size, const VOID* source) {
    FlashPart* part = gBoundParts[Slot].load();
    return part ? part->Write(address, size, source) : EFI_NOT_READY;
  }
  static EFI_STATUS EFIAPI Reserved() { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI WriteEnable() {
    FlashPart* part = gBoundParts[Slot].load();
    return part ? part->WriteEnable() : EFI_NOT_READY;
  }
  static EFI_STATUS EFIAPI WriteDisable() {
    FlashPart* part = gBoundParts[Slot].load();
    return part ? part->WriteDisable() : EFI_NOT_READY;
  }
  static EFI_STATUS EFIAPI GetFlashInterface(FlashInterface** out);
};

// Expands the index sequence so that entry i holds the functions of SlotFunctions<i>. The
// initialisers are positional and must follow the member order of FlashInterface.
template <size_t... Slots>
constexpr std::array<FlashInterface, sizeof...(Slots)> MakeInterfaces(std::index_sequence<Slots...>) {
  return {FlashInterface{SlotFunctions<Slots>::Read, SlotFunctions<Slots>::Erase, SlotFunctions<Slots>::Write,
                         SlotFunctions<Slots>::Reserved, SlotFunctions<Slots>::WriteEnable,
                         SlotFunctions<Slots>::WriteDisable}...};
}

template <size_t... Slots>
constexpr std::array<FlashProviderProtocol, sizeof...(Slots)> MakeProtocols(std::index_sequence<Slots...>) {
  return {FlashProviderProtocol{SlotFunctions<Slots>::GetFlashInterface}...};
}

// Writable, as firmware tables are: a driver may convert the pointers in place.
constinit std::array<FlashInterface, kFlashProviderSlots> gInterfaces =
    MakeInterfaces(std::make_index_sequence<kFlashProviderSlots>{});
constinit std::array<FlashProviderProtocol, kFlashProviderSlots> gProtocols =
    MakeProtocols(std::make_index_sequence<kFlashProviderSlots>{});
// Constant copies of the initial tables, from which the constructor restores a slot's writable
// ones.
constexpr std::array<FlashInterface, kFlashProviderSlots> kPristineInterfaces =
    MakeInterfaces(std::make_index_sequence<kFlashProviderSlots>{});
constexpr std::array<FlashProviderProtocol, kFlashProviderSlots> kPristineProtocols =
    MakeProtocols(std::make_index_sequence<kFlashProviderSlots>{});

template <size_t Slot>
EFI_STATUS SlotFunctions<Slot>::GetFlashInterface(FlashInterface** out) {
  if (out == nullptr) return EFI_INVALID_PARAMETER;
  if (gBoundParts[Slot].load() == nullptr) {
    *out = nullptr;
    return EFI_NOT_FOUND;
  }
  *out = &gInterfaces[Slot];
  return EFI_SUCCESS;
}

}  // namespace

// Takes the lowest free slot: with 0 and 2 bound, the new provider gets 1. Until one is found,
// slot_ holds kFlashProviderSlots, which is one past the last valid index.
FlashProvider::FlashProvider(FlashPart& part) : part_(part), slot_(kFlashProviderSlots) {
  std::lock_guard<std::mutex> lock(gBindingMutex);
  for (size_t i = 0; i < kFlashProviderSlots; ++i) {
    if (gBoundParts[i].load() == nullptr) {
      slot_ = i;
      // A driver bound earlier may have converted the tables in place; each binding starts clean.
      gInterfaces[i] = kPristineInterfaces[i];
      gProtocols[i] = kPristineProtocols[i];
      // Stored last, because from here on the slot's functions reach the part; the tables have
      // been restored by then.
      gBoundParts[i].store(&part);
      return;
    }
  }
  // A constructor that throws gets no destructor call, so the out-of-range slot_ is not used as an
  // index.
  throw std::runtime_error("every flash provider slot is bound");
}

FlashProvider::~FlashProvider() {
  std::lock_guard<std::mutex> lock(gBindingMutex);
  // Clears the binding alone; the slot's tables keep their contents until the next constructor
  // restores them.
  gBoundParts[slot_].store(nullptr);
}

FlashProviderProtocol* FlashProvider::Protocol() const { return &gProtocols[slot_]; }
FlashInterface* FlashProvider::Interface() const { return &gInterfaces[slot_]; }

EFI_STATUS InstallFlashProvider(Platform& platform, const FlashProvider& provider) {
  return platform.InstallSmmProtocol(gFlashProviderProtocolGuid, provider.Protocol());
}

EFI_STATUS UninstallFlashProvider(Platform& platform, const FlashProvider& provider) {
  return platform.UninstallSmmProtocol(gFlashProviderProtocolGuid, provider.Protocol());
}

// provider_ is built before this body runs. If installation fails, the throw destroys provider_,
// which frees the slot, while ~PlatformFlash and its uninstall do not run.
PlatformFlash::PlatformFlash(Platform& platform, FlashPart& part) : platform_(platform), provider_(part) {
  if (EFI_ERROR(InstallFlashProvider(platform_, provider_)))
    throw std::runtime_error("the platform refused the flash provider protocol");
}

// The body runs before provider_ is destroyed, so the protocol is withdrawn while its slot is
// still bound.
PlatformFlash::~PlatformFlash() { UninstallFlashProvider(platform_, provider_); }

}  // namespace sim
