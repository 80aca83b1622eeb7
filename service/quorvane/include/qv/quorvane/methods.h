// The 41 methods of server.QuorVane in schema order:
// (Operation, wireName, Request, Reply). Streams list their element type.
#pragma once

#define QV_UNARY_METHODS(X)                                                   \
  X(SetDomain, setDomain, SetDomainRequest, CodeResponse)                     \
  X(SetCompanyInfo, setCompanyInfo, CompanyInfoRequest, CodeResponse)         \
  X(SetCookies, setCookies, SetCookiesRequest, CodeResponse)                  \
  X(GetVpnStatus, getVpnStatus, EmptyRequest, VpnStatusResponse)              \
  X(GetVpnList, getVpnList, EmptyRequest, VpnListResponse)                    \
  X(ConnectVpn, connectVpn, ConnectVpnRequest, CodeResponse)                  \
  X(ChangeVpnMode, changeVpnMode, ChangeVpnModeRequest, CodeResponse)         \
  X(DisconnectVpn, disconnectVpn, EmptyRequest, CodeResponse)                 \
  X(GetSetupInfo, getSetupInfo, EmptyRequest, SetupResponse)                  \
  X(Http, http, HttpRequest, HttpResponse)                                    \
  X(CheckSecurityInfo, checkSecurityInfo, EmptyRequest, SecurityResponse)     \
  X(FixSecurityRisk, fixSecurityRisk, SecurityFixRequest, CodeResponse)       \
  X(GetSecurityInfo, getSecurityInfo, EmptyRequest, SecurityResponse)         \
  X(SendFeedback, sendFeedback, FeedbackRequest, CodeResponse)                \
  X(Logout, logout, LogoutRequest, CodeResponse)                              \
  X(Login, login, EmptyRequest, CodeResponse)                                 \
  X(SetLanguage, setLanguage, LanguageRequest, CodeResponse)                  \
  X(ClientClose, clientClose, EmptyRequest, CodeResponse)                     \
  X(GetNetworkInfo, getNetworkInfo, EmptyRequest, NetworkInfoResponse)        \
  X(GetServiceStatus, getServiceStatus, EmptyRequest, CodeResponse)           \
  X(CheckSoftwareRisk, checkSoftwareRisk, EmptyRequest, SoftwareAlarmResponse) \
  X(GetSoftwareRisk, getSoftwareRisk, EmptyRequest, SoftwareAlarmResponse)    \
  X(GetWiFiStatus, getWiFiStatus, EmptyRequest, WiFiStatusResponse)           \
  X(ConnectWiFi, connectWiFi, WiFiConnectRequest, CodeResponse)               \
  X(DisconnectWiFi, disconnectWiFi, WiFiDisconnectRequest, CodeResponse)      \
  X(CheckProcessRisk, checkProcessRisk, EmptyRequest, ProcessAlarmResponse)   \
  X(GetProcessRisk, getProcessRisk, EmptyRequest, ProcessAlarmResponse)       \
  X(ConfigWiredNetwork, configWiredNetwork, ConfigWiredRequest, CodeResponse) \
  X(GetNotification, getNotification, GetNotificationRequest, NotificationResponse) \
  X(GetSecurityModuleInfo, getSecurityModuleInfo, EmptyRequest, SecurityModuleResponse) \
  X(GetDeviceInfo, getDeviceInfo, EmptyRequest, DeviceInfoResponse)           \
  X(SetDNS, setDNS, SetDNSRequest, CodeResponse)                              \
  X(GetDNSRecommend, getDNSRecommend, EmptyRequest, DNSRecommendResponse)     \
  X(InstallSoftware, installSoftware, InstallSoftwareRequest, CodeResponse)   \
  X(GetInstalledSoftwareInfo, getInstalledSoftwareInfo, EmptyRequest, InstalledSoftwareResponse) \
  X(CheckWiFiGuide, checkWiFiGuide, CheckWiFiGuideRequest, CodeResponse)      \
  X(RemoveWiFi, removeWiFi, WiFiRemoveRequest, CodeResponse)                  \
  X(GetProxyInfo, getProxyInfo, EmptyRequest, ProxyInfo)

#define QV_STREAM_METHODS(X)                                                         \
  X(StartNetworkDiagnose, startNetworkDiagnose, DiagnoseRequest, DiagnoseItemInfo)   \
  X(GetDeviceRuntimeStats, getDeviceRuntimeStats, EmptyRequest, DeviceRuntimeStats)  \
  X(GetInstallTaskInfo, getInstallTaskInfo, GetInstallTaskInfoRequest, InstallTaskInfoResponse)
