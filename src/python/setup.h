// What the module sets up once per process, as it is first imported.
#pragma once

namespace quillwire::python {

/// Makes the process-wide set-up: the statics that are otherwise made on
/// first use, the fork hooks that reset each layer's process-wide state in a
/// child, and the exit hook. The statics and fork hooks are made once per
/// process, the exit hook registered once, or more often by executions that
/// overlap (it does its work once); after a failure a later call resumes at
/// the step that failed, and a call that finds the exit hook registered
/// returns at once. True only once the exit hook is registered.
/// False with an exception set: ImportError naming the fork hook that could
/// not be registered, or whatever the exit hook's registration raised (its
/// Python code runs signal handlers). That Python code may execute the
/// module again: the nested call registers the exit hook, and the call
/// under way finds it registered. The caller is attached, in the main
/// interpreter, under the import of the module.
bool set_up_process() noexcept;

}  // namespace quillwire::python
