#pragma once
// The synchronised folder as the program connects it: the sync-root model
// over the registry, with its FUSE face mounted on the root while the
// provider is connected, and the provider's folder connection over it with
// the reconciliation `make` builds.
//
// The returned link owns the model: its stop disconnects the provider
// (which unmounts), then the model closes. Blocking; called from the host's
// blocking work. The temporary folder must lie outside the root (the
// connection refuses it otherwise), under one of the engine's roots.
#include <filesystem>
#include <memory>

#include <tl/expected.hpp>

#include <lockwren/provider/folder_connection.hpp>
#include <lockwren/provider/folder_link.hpp>
#include <lockwren/provider/reconciliation.hpp>

namespace lockwren::app {

// "verbinden" when the model cannot be opened or mounted (no /dev/fuse);
// otherwise the errors of provider::connect_sync_folder.
tl::expected<std::shared_ptr<provider::FolderLink>, provider::FolderError> connect_mounted_folder(
    const provider::ReconciliationFactory& make, provider::FolderOptions options);

// Detaches a mount that a killed run left on `root`, so the folder can be
// looked at again; logs what it did. Blocking.
void clear_stale_folder_mount(const std::filesystem::path& root);

}  // namespace lockwren::app
