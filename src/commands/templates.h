// The two files a project starts from: the memory file "KIV.md" and the
// project file "kiv.toml", and the one way they are created.
#pragma once

#include <filesystem>
#include <string_view>

namespace kiv {

// "KIV.md" as `kiv init`, memory add and memory edit create it (504 bytes).
extern const std::string_view kMemoryTemplate;

// "kiv.toml" as `kiv init` creates it (415 bytes).
extern const std::string_view kProjectConfigTemplate;

enum class TemplateWrite { created, exists };

// Creates `path` holding `content` unless something is there already: any
// entry, a symbolic link (even a dangling one) included, counts as existing,
// and no link is ever followed. A file this call created is removed again
// when writing it fails, so that no cut-short template is left behind.
// Throws Error (the system's error) when the file cannot be created or
// written.
TemplateWrite create_template_file(const std::filesystem::path& path, std::string_view content);

}  // namespace kiv
