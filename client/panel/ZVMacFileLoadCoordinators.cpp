#include "client/panel/ZVMacFileLoadCoordinators.h"

#include <stdexcept>

namespace corvessa {

namespace {
constexpr size_t kRequestIDLength = 16;
using RootsKind = ZVMacFilePanelLoadAction::Kind;
using ListKind = ZVMacRemoteListLoadAction::Kind;
}  // namespace

uint64_t nextGeneration(uint64_t generation) { return generation == UINT64_MAX ? 1 : generation + 1; }

// --- roots ------------------------------------------------------------------------------------

void ZVMacFilePanelLoadCoordinator::reset() {
    presentation = nextGeneration(presentation);
    phase = {};
    attempts = 0;
    activeRequestID.clear();
}

bool ZVMacFilePanelLoadCoordinator::begin(const ZVBytes& requestID, bool restart) {
    if (requestID.size() != kRequestIDLength) return false;
    if (restart) {
        attempts = 0;
    } else if (attempts > 1) {
        return false;
    }
    attempts += 1;
    activeRequestID = requestID;
    phase = {ZVMacFilePanelLoadPhase::Kind::loading, attempts, 0};
    return true;
}

ZVMacFilePanelLoadAction ZVMacFilePanelLoadCoordinator::fail(int32_t error) {
    activeRequestID.clear();
    if (attempts < maximumAttempts) {
        phase = {ZVMacFilePanelLoadPhase::Kind::retrying, attempts, error};
        return {RootsKind::retry, retryDelayMilliseconds, error};
    }
    phase = {ZVMacFilePanelLoadPhase::Kind::failed, 0, error};
    return {RootsKind::fail, 0, error};
}

ZVMacFilePanelLoadAction ZVMacFilePanelLoadCoordinator::complete(const ZVBytes& requestID, bool more, int32_t error) {
    if (activeRequestID.empty() || requestID != activeRequestID) return {RootsKind::ignore};
    if (error != 0) return fail(error);
    if (more) return {RootsKind::await};
    activeRequestID.clear();
    phase = {ZVMacFilePanelLoadPhase::Kind::ready};
    return {RootsKind::ready};
}

// --- listing ----------------------------------------------------------------------------------

ZVMacRemoteListLoadCoordinator::ZVMacRemoteListLoadCoordinator(int maximum, int64_t retryDelay)
    : maximumAttempts(maximum), retryDelayMilliseconds(retryDelay) {
    if (maximum <= 0 || retryDelay < 0) throw std::invalid_argument("a listing needs an attempt and a delay");
}

void ZVMacRemoteListLoadCoordinator::reset() {
    presentation = nextGeneration(presentation);
    navigation = nextGeneration(navigation);
    phase = {};
    attempts = 0;
    activePath.clear();
    activeRequestID.clear();
}

bool ZVMacRemoteListLoadCoordinator::begin(const std::string& path, const ZVBytes& requestID, bool restart) {
    if (path.empty() || requestID.size() != kRequestIDLength) return false;
    if (restart) {
        attempts = 0;
        activePath = path;
        navigation = nextGeneration(navigation);
    } else if (path != activePath) {
        return false;
    }
    if (attempts >= maximumAttempts) return false;
    attempts += 1;
    activeRequestID = requestID;
    phase = {ZVMacRemoteListLoadPhase::Kind::loading, path, attempts, 0};
    return true;
}

ZVMacRemoteListLoadAction ZVMacRemoteListLoadCoordinator::fail(int32_t error) {
    activeRequestID.clear();
    if (attempts < maximumAttempts) {
        phase = {ZVMacRemoteListLoadPhase::Kind::retrying, activePath, attempts, error};
        return {ListKind::retry, activePath, retryDelayMilliseconds, error};
    }
    phase = {ZVMacRemoteListLoadPhase::Kind::failed, activePath, 0, error};
    return {ListKind::fail, activePath, 0, error};
}

ZVMacRemoteListLoadAction ZVMacRemoteListLoadCoordinator::receivePage(const ZVBytes& requestID,
                                                                      const std::string& path, int32_t error) {
    if (activeRequestID.empty() || requestID != activeRequestID || path != activePath) return {ListKind::ignore};
    if (error != 0) return fail(error);
    phase = {ZVMacRemoteListLoadPhase::Kind::receiving, activePath, attempts, 0};
    return {ListKind::await};
}

ZVMacRemoteListLoadAction ZVMacRemoteListLoadCoordinator::finish(const ZVBytes& requestID) {
    if (activeRequestID.empty() || requestID != activeRequestID) return {ListKind::ignore};
    activeRequestID.clear();
    phase = {ZVMacRemoteListLoadPhase::Kind::ready, activePath};
    return {ListKind::ready, activePath};
}

}  // namespace corvessa
