// EFI_SIMPLE_NETWORK_PROTOCOL (UEFI 2.10, 24.1): a network interface's packet level access,
// installed by a network interface driver on the child it makes for a controller's MAC address.
#pragma once
#include "uefi/base.h"
#include "uefi/status.h"

#define EFI_SIMPLE_NETWORK_PROTOCOL_REVISION 0x00010000ull
#define MAX_MCAST_FILTER_CNT 16

union EFI_IP_ADDRESS {
  UINT32 Addr[4];
  EFI_IPv4_ADDRESS v4;
  EFI_IPv6_ADDRESS v6;
};

enum EFI_SIMPLE_NETWORK_STATE : UINT32 {
  EfiSimpleNetworkStopped = 0,
  EfiSimpleNetworkStarted = 1,
  EfiSimpleNetworkInitialized = 2,
};

// ReceiveFilterMask and ReceiveFilterSetting bits.
#define EFI_SIMPLE_NETWORK_RECEIVE_UNICAST 0x01
#define EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST 0x02
#define EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST 0x04
#define EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS 0x08
#define EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST 0x10

struct EFI_SIMPLE_NETWORK_MODE {
  UINT32 State;
  UINT32 HwAddressSize;
  UINT32 MediaHeaderSize;
  UINT32 MaxPacketSize;
  UINT32 NvRamSize;
  UINT32 NvRamAccessSize;
  UINT32 ReceiveFilterMask;
  UINT32 ReceiveFilterSetting;
  UINT32 MaxMCastFilterCount;
  UINT32 MCastFilterCount;
  EFI_MAC_ADDRESS MCastFilter[MAX_MCAST_FILTER_CNT];
  EFI_MAC_ADDRESS CurrentAddress;
  EFI_MAC_ADDRESS BroadcastAddress;
  EFI_MAC_ADDRESS PermanentAddress;
  UINT8 IfType;
  BOOLEAN MacAddressChangeable;
  BOOLEAN MultipleTxSupported;
  BOOLEAN MediaPresentSupported;
  BOOLEAN MediaPresent;
};

// The counters of Statistics; a driver that does not keep one reports it as all ones.
struct EFI_NETWORK_STATISTICS {
  UINT64 RxTotalFrames, RxGoodFrames, RxUndersizeFrames, RxOversizeFrames, RxDroppedFrames, RxUnicastFrames,
      RxBroadcastFrames, RxMulticastFrames, RxCrcErrorFrames, RxTotalBytes;
  UINT64 TxTotalFrames, TxGoodFrames, TxUndersizeFrames, TxOversizeFrames, TxDroppedFrames, TxUnicastFrames,
      TxBroadcastFrames, TxMulticastFrames, TxCrcErrorFrames, TxTotalBytes;
  UINT64 Collisions, UnsupportedProtocol, RxDuplicatedFrames, RxDecryptErrorFrames, TxErrorFrames, TxRetryFrames;
};

struct EFI_SIMPLE_NETWORK_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_START)(EFI_SIMPLE_NETWORK_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_STOP)(EFI_SIMPLE_NETWORK_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_INITIALIZE)(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN ExtraRxBufferSize,
                                                          UINTN ExtraTxBufferSize);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_RESET)(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_SHUTDOWN)(EFI_SIMPLE_NETWORK_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_RECEIVE_FILTERS)(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 Enable,
                                                               UINT32 Disable, BOOLEAN ResetMCastFilter,
                                                               UINTN MCastFilterCnt, EFI_MAC_ADDRESS *MCastFilter);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_STATION_ADDRESS)(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Reset,
                                                               EFI_MAC_ADDRESS *New);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_STATISTICS)(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Reset,
                                                          UINTN *StatisticsSize,
                                                          EFI_NETWORK_STATISTICS *StatisticsTable);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_MCAST_IP_TO_MAC)(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN IPv6,
                                                               EFI_IP_ADDRESS *IP, EFI_MAC_ADDRESS *MAC);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_NVDATA)(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN ReadWrite,
                                                      UINTN Offset, UINTN BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_GET_STATUS)(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 *InterruptStatus,
                                                          VOID **TxBuf);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_TRANSMIT)(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN HeaderSize,
                                                        UINTN BufferSize, VOID *Buffer, EFI_MAC_ADDRESS *SrcAddr,
                                                        EFI_MAC_ADDRESS *DestAddr, UINT16 *Protocol);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_RECEIVE)(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN *HeaderSize,
                                                       UINTN *BufferSize, VOID *Buffer, EFI_MAC_ADDRESS *SrcAddr,
                                                       EFI_MAC_ADDRESS *DestAddr, UINT16 *Protocol);

struct EFI_SIMPLE_NETWORK_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_NETWORK_START Start;
  EFI_SIMPLE_NETWORK_STOP Stop;
  EFI_SIMPLE_NETWORK_INITIALIZE Initialize;
  EFI_SIMPLE_NETWORK_RESET Reset;
  EFI_SIMPLE_NETWORK_SHUTDOWN Shutdown;
  EFI_SIMPLE_NETWORK_RECEIVE_FILTERS ReceiveFilters;
  EFI_SIMPLE_NETWORK_STATION_ADDRESS StationAddress;
  EFI_SIMPLE_NETWORK_STATISTICS Statistics;
  EFI_SIMPLE_NETWORK_MCAST_IP_TO_MAC MCastIpToMac;
  EFI_SIMPLE_NETWORK_NVDATA NvData;
  EFI_SIMPLE_NETWORK_GET_STATUS GetStatus;
  EFI_SIMPLE_NETWORK_TRANSMIT Transmit;
  EFI_SIMPLE_NETWORK_RECEIVE Receive;
  EFI_EVENT WaitForPacket;
  EFI_SIMPLE_NETWORK_MODE *Mode;
};
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, Mode) == 120, "simple network protocol layout");
