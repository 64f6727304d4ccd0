/*
 * Compares two fee-rate diagrams by walking their corner points together in order of size, noting
 * which diagram is higher at each corner. Between corners both are straight lines, so the corners
 * settle the answer.
 */
#include <util/feefrac.h>

#include <array>
#include <cstddef>

std::partial_ordering CompareChunks(Span<const FeeFrac> chunks0, Span<const FeeFrac> chunks1)
{
    const std::array<Span<const FeeFrac>, 2> chunk = {chunks0, chunks1};
    std::array<size_t, 2> next_index = {0, 0};
    std::array<FeeFrac, 2> accum; // the last processed point of each diagram
    std::array<bool, 2> better_somewhere = {false, false};
    const auto next_point = [&](int dia) { return accum[dia] + chunk[dia][next_index[dia]]; };

    while (next_index[0] < chunk[0].size() || next_index[1] < chunk[1].size()) {
        // Process the point with the smaller size next; ties go to diagram 0.
        int unproc_side;
        if (next_index[0] == chunk[0].size()) {
            unproc_side = 1;
        } else if (next_index[1] == chunk[1].size()) {
            unproc_side = 0;
        } else {
            unproc_side = next_point(0).size > next_point(1).size ? 1 : 0;
        }
        const int other = 1 - unproc_side;

        const FeeFrac point_p = next_point(unproc_side);
        // Slopes are taken from the other diagram's last point. With chunks0 {(10,2)} and chunks1
        // {(6,1),(4,1)}, the point (6,1) comes first: 6*2 beats 10*1, so diagram 1 is better
        // there. Both then meet at (10,2), and the result is less.
        const FeeFrac slope_ap = point_p - accum[other];
        std::weak_ordering cmp = std::weak_ordering::equivalent;
        if (next_index[other] == chunk[other].size()) {
            // The finished diagram continues flat.
            cmp = slope_ap.fee <=> 0;
        } else {
            const FeeFrac point_b = next_point(other);
            const FeeFrac slope_ab = point_b - accum[other];
            cmp = FeeRateCompare(slope_ap, slope_ab);
            // Both diagrams have a corner at this size, so one pass consumes both.
            if (point_b.size == point_p.size) {
                accum[other] = point_b;
                ++next_index[other];
            }
        }
        if (cmp > 0) better_somewhere[unproc_side] = true;
        if (cmp < 0) better_somewhere[other] = true;
        accum[unproc_side] = point_p;
        ++next_index[unproc_side];
        if (better_somewhere[0] && better_somewhere[1]) return std::partial_ordering::unordered;
    }
    // Both flags set has returned already; false against false gives equivalent, true against
    // false greater.
    return better_somewhere[0] <=> better_somewhere[1];
}
