// The installer's message boxes: every text also goes to standard error, where it is seen
// when no desktop can show the box (an elevated run, a terminal without a display).
#pragma once

#include "platform/prompts.h"

#include <memory>

// Writes each message to standard error, then asks Boxes (nullptr: nobody; the answer is
// then OK).
std::shared_ptr<platform::Prompts> MakeInstallerPrompts(std::shared_ptr<platform::Prompts> Boxes);
