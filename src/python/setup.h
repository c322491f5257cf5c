// What the module sets up once per process, as it is first imported.
#pragma once

namespace quillwire::python {

/// Makes the process-wide set-up: the validators and error categories that
/// are otherwise made on first use, the fork hooks that reset each layer's
/// process-wide state in a child, and the exit hook. Each step runs once per
/// process; after a failure a later call resumes at the step that failed.
/// False with ImportError set naming that step. The caller is attached, in
/// the main interpreter, under the import of the module.
bool set_up_process() noexcept;

}  // namespace quillwire::python
