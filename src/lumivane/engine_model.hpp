// The model-assisted stages of the grading run: the client is set up and checked before any
// pixel is loaded, a vision model may describe the source and the first reference, and the
// text model decides a look that is baked behind the measured correction. Every failure
// here ends the run; nothing is written in place of a requested model's look.
#pragma once

#include <string>

#include "lumivane/engine_state.hpp"

namespace lumivane::engine {

// Starts the model-use record "ai"; with use_ai, creates the client and checks that it is
// enabled and, with vision, that it names a vision model.
void set_up_model(RunState& state);

// With vision: the middle working frame's description becomes scene_description.
void describe_source_scene(RunState& state);

// With vision: the description of the first reference's middle `frame` goes into the result
// and the reference context; `file` is that reference's path.
void describe_reference_scene(RunState& state, const Image& frame, const std::string& file);

// A description of the first reference given beforehand, recorded as describe_reference_scene
// records the one it asks for; the vision entry names the model the run's client last used.
void record_reference_scene(RunState& state, const std::string& scene, const std::string& file);

// The vision model's description of the first reference's `frame`, outside a run: the client
// is made and checked as set_up_model makes it, and the frame goes where a run would put it.
std::string describe_first_reference(const Image& frame, const Json& configuration, const RunOptions& options);

// With use_ai: the text model's look, judged on the corrected pixels when a reference was
// matched, chained behind the correction.
void add_model_look(RunState& state);

// The vision model's trimmed description of `frame`, written as "frame.png" into a fresh
// ".lumivane-vision-" folder inside `directory` (created when missing) that is removed on
// every way out. A blank answer raises DeepSeekError.
std::string _describe_frame(deepseek::ModelClient& client, const Image& frame, const std::string& directory);

// Appends the image role entry for `source` to result["ai"]["image_roles"] and updates
// "vision_models" and "vision_model"; reads the client's last_model, so it must run
// right after the description and before the next request.
void _record_vision(Json& result, const deepseek::ModelClient& client, const std::string& role,
                    const std::string& source);

}  // namespace lumivane::engine
