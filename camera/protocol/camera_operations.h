// The PTP operations sent to the camera: three standard ones and five vendor
// operations. Each wrapper reads the device and status record of the session
// it is given at the moment of the call, sends through the transport, judges
// the result and hands a data phase to the session. Each returns how its
// exchange went with the response code it read. With no device open every
// wrapper fails (kFailed) and sends nothing.
#ifndef TETHER_KELVOR_CAMERA_PROTOCOL_CAMERA_OPERATIONS_H_
#define TETHER_KELVOR_CAMERA_PROTOCOL_CAMERA_OPERATIONS_H_

#include <cstdint>
#include <memory>

#include "base/mutex.h"
#include "camera/protocol/kcs_records.h"
#include "camera/protocol/kelvor_vendor.h"
#include "camera/protocol/mtp_transport.h"

namespace camera_protocol {

// What the operations read and write of the session that sends them. The
// session calls every operation with its exchange lock held, and with it the
// callbacks below run, inside the exchange.
class CameraSession {
 public:
  // Held for every exchange of the session, so that exchanges never
  // interleave and the device is not replaced during one.
  base::Mutex m_CameraExchangeLock;

  // m_pDevice: empty when no device is open. An operation keeps its own
  // reference for the length of its exchange.
  virtual std::shared_ptr<platform::PortableDevice> Device()
      EXCLUSIVE_LOCKS_REQUIRED(m_CameraExchangeLock) = 0;
  // m_CameraStatus, read for the object handle and the release kind.
  virtual const KCS_CAMERA_STATUS& CameraStatus() = 0;
  // m_IsContinuesReleasingNow.
  virtual void SetContinuesReleasingNow(bool releasing) = 0;

  virtual void ReceivedGetDeviceInfoDataBlockCallback(uint8_t* pData, uint32_t DataNBytes) = 0;
  virtual void ReceivedGetObjectInfoDataBlockCallback(uint8_t* pData, uint32_t DataNBytes) = 0;
  // GetObject streams its data phase into this sink as it arrives, bounded
  // by ExpectedGetObjectDataBytes.
  virtual platform::DataSink* GetObjectDataSink() = 0;
  virtual uint64_t ExpectedGetObjectDataBytes() = 0;
  virtual void ReceivedGetAllConditionDataBlockCallback(uint8_t* pData, uint32_t DataNBytes) = 0;

 protected:
  ~CameraSession() = default;
};

platform::ExchangeResult SendGetDeviceInfo(CameraSession& session)
    EXCLUSIVE_LOCKS_REQUIRED(session.m_CameraExchangeLock);
platform::ExchangeResult SendGetObjectInfo(CameraSession& session)
    EXCLUSIVE_LOCKS_REQUIRED(session.m_CameraExchangeLock);
platform::ExchangeResult SendGetObject(CameraSession& session)
    EXCLUSIVE_LOCKS_REQUIRED(session.m_CameraExchangeLock);
platform::ExchangeResult SendSetKelvorVendorMode(CameraSession& session, bool blIsStart)
    EXCLUSIVE_LOCKS_REQUIRED(session.m_CameraExchangeLock);
platform::ExchangeResult SendReceivedKelvorCreatedObject(CameraSession& session)
    EXCLUSIVE_LOCKS_REQUIRED(session.m_CameraExchangeLock);
platform::ExchangeResult SendGetAllCondition(CameraSession& session)
    EXCLUSIVE_LOCKS_REQUIRED(session.m_CameraExchangeLock);
platform::ExchangeResult SendInitiateKelvorCapture(CameraSession& session)
    EXCLUSIVE_LOCKS_REQUIRED(session.m_CameraExchangeLock);
platform::ExchangeResult SendTerminateKelvorCapture(CameraSession& session)
    EXCLUSIVE_LOCKS_REQUIRED(session.m_CameraExchangeLock);

}  // namespace camera_protocol

using camera_protocol::ResponseOK;
using camera_protocol::ResponseSessionNotOpen;

#endif  // TETHER_KELVOR_CAMERA_PROTOCOL_CAMERA_OPERATIONS_H_
