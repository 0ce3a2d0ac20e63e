// The scenario families of the reliability campaign. Each is a generator:
// its scenario seed draws the machine (which mouse) and the situation (when
// the unplug lands, where the bytes split, at which step a reset is cut
// off), while the scheduler runs under a seed of its own. A family checks
// what it can as it goes and leaves the machine running; the runner then
// brings every mouse back into service, checks it once more and shuts the
// machine down.
#pragma once

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "scene.h"

namespace stress {

struct Family {
    std::string name;
    std::string summary;
    // The machine for a scenario seed, drawn from its own generator.
    std::function<SceneOptions(std::mt19937_64& draw)> machine;
    std::function<void(Scene& scene)> run;
};

const std::vector<Family>& Families();
const Family* FindFamily(const std::string& name);

// The families of each group, for the registry.
void AddSerialFamilies(std::vector<Family>* families);
void AddBurstFamily(std::vector<Family>* families);
void AddPs2Family(std::vector<Family>* families);

// Shared by the serial families: a serial mouse model of any kind.
SceneOptions AnySerialMouse(std::mt19937_64& draw);
// The mouse is in service: its device present and opened by the input thread.
void ExpectInService(Scene& scene, const std::string& mouse, const std::string& when);
// Settles, then `actions` random actions whose records must arrive exactly.
void ExactWindow(Scene& scene, const std::string& mouse, const std::string& what, int actions);

}  // namespace stress
