// `zmcli ai setup|status`: the packaged skill files for AI coding agents.
#pragma once

#include <string>

int zmcli_ai_setup(int argc, char** argv);
int zmcli_ai_status(int argc, char** argv);

// ---- pieces, exposed for tests ----------------------------------------------

// Skill directory of a target ("codex" or "claude") from the environment;
// "" when no home directory is known.
std::string zmcli_ai_skill_dir(const char* target);
