#pragma once
// The synchronised folder while the provider's reconciliation is not there:
// the root and the temporary folder are made and checked, and the status is
// the engine's own (changes waiting to be sent, the root folder's state).
// Nothing is watched or placed in the folder. Thread-safe.
#include <memory>

#include <tl/expected.hpp>

#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/provider/folder_connection.hpp>
#include <lockwren/provider/folder_link.hpp>

namespace lockwren::app {

// "wortel" when the root cannot be made or resolved; "tijdelijke_map" for
// the temporary folder, also when it is the root or lies inside it.
tl::expected<std::shared_ptr<provider::FolderLink>, provider::FolderError> connect_plain_folder(
    std::shared_ptr<ffi::EngineFacade> engine, provider::FolderOptions options);

}  // namespace lockwren::app
