/*
 * Turns the outcome of a send or a ring into text, picked by status first and then by reader. Both
 * functions share no_perch and kEmpty, so the two commands word a missing target and a blank
 * message alike.
 */
#include "mirl/status_text.hpp"

namespace mirl {

namespace {

constexpr std::string_view kEmpty = "the message is empty; nothing sent";

std::string no_perch(std::string_view target, Reader reader) {
    return reader == Reader::Person ? "no perch named " + std::string(target)
                                    : "no agent named " + std::string(target) + "; nothing sent";
}

}  // namespace

std::string send_status_text(common::SendStatus status, std::string_view target, Reader reader) {
    using common::SendStatus;
    const bool person = reader == Reader::Person;
    switch (status) {
        case SendStatus::Sent: return "sent to " + std::string(target);
        case SendStatus::Queued:
            return "queued for " + std::string(target) +
                   (person ? "" : " (not online; it gets the message when it next reads)");
        case SendStatus::NoPerch: return no_perch(target, reader);
        // Leaves the switch for the shared text at the end. A status without a case of its own
        // would get that text too, so a new enumerator needs a case here.
        case SendStatus::EmptyMessage: break;
    }
    return std::string(kEmpty);
}

std::string ring_status_text(common::RingStatus status, std::string_view target, std::string_view reply,
                             Reader reader) {
    using common::RingStatus;
    const bool person = reader == Reader::Person;
    switch (status) {
        case RingStatus::SentAndReplied:
            // A person gets the bare reply; for target "bob" and reply "yes" a model gets "bob
            // answered:", a line feed, then "yes".
            return person ? std::string(reply) : std::string(target) + " answered:\n" + std::string(reply);
        case RingStatus::Sent:
            return "sent to " + std::string(target) + (person ? "; no answer in time" : "; no answer came in time");
        case RingStatus::Queued:
            return "queued for " + std::string(target) +
                   (person ? "; no answer waited for" : " (not online), so there is no answer to wait for");
        case RingStatus::NoPerch: return no_perch(target, reader);
        case RingStatus::EmptyMessage: break;
    }
    return std::string(kEmpty);
}

}  // namespace mirl
