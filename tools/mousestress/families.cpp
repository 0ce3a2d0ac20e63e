/*
 * Builds the family list once, on first call, from the serial, burst and PS/2 groups in that
 * order; FindFamily looks names up in it, giving null when none matches.
 */
#include "families.h"

namespace stress {

const std::vector<Family>& Families() {
    static const std::vector<Family> families = [] {
        std::vector<Family> all;
        AddSerialFamilies(&all);
        AddBurstFamily(&all);
        AddPs2Family(&all);
        return all;
    }();
    return families;
}

const Family* FindFamily(const std::string& name) {
    for (const Family& family : Families()) {
        if (family.name == name) return &family;
    }
    return nullptr;
}

}  // namespace stress
