// What the module sets up once per process, as it is first imported.
#pragma once

namespace quillwire::python {

/// Makes the process-wide set-up: the statics that are otherwise made on
/// first use, the fork hooks that reset each layer's process-wide state in a
/// child, and the exit hook. Each is made once per process; after a failure
/// a later call resumes at the one that failed, and a call that finds them
/// all made returns at once. True only once the exit hook is registered.
/// False with an exception set: ImportError naming the fork hook that could
/// not be registered, or whatever the exit hook's registration raised (its
/// Python code runs signal handlers). That Python code may execute the
/// module again: the nested call registers the exit hook, and the call
/// under way finds it registered. The caller is attached, in the main
/// interpreter, under the import of the module.
bool set_up_process() noexcept;

}  // namespace quillwire::python
