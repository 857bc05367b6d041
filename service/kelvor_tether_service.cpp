// Placeholder until the tether service lands.
#include "service/kelvor_tether_service.h"

KelvorTetherService::KelvorTetherService() {}
KelvorTetherService::~KelvorTetherService() {}
// Like the handlers below, this one has an empty body: its parameters are unnamed because nothing
// reads them, no reply goes out and no state changes, so a caller must not wait for an answer to
// the command.
void KelvorTetherService::listDevices(int32_t, AgLuaTE*) {}
void KelvorTetherService::getDeviceInfo(int32_t, AgLuaTE*) {}
void KelvorTetherService::connectDevice(int32_t, AgLuaTE*) {}
void KelvorTetherService::disconnectDevice(int32_t, AgLuaTE*) {}
void KelvorTetherService::doCapture(int32_t, AgLuaTE*) {}
void KelvorTetherService::downloadThumbnail(int32_t, AgLuaTE*) {}
void KelvorTetherService::getCaptureInfo(int32_t, AgLuaTE*) {}
void KelvorTetherService::startDownload(int32_t, AgLuaTE*) {}
void KelvorTetherService::getCameraSettings(int32_t, AgLuaTE*) {}
void KelvorTetherService::shutdown(int32_t, AgLuaTE*) {}
