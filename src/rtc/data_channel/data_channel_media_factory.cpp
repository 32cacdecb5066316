/*
 * Creates local data channels for the media factory.
 */
#include "rtc/data_channel/data_channel_media_factory.h"

#include "rtc/data_channel/local_data_channel.h"

namespace zorva::rtc::data_channel {

ILocalDataChannel* DataChannelMediaFactory::newLocalDataChannel(const DataChannelConfig& config) {
  // The namespace qualifier picks the free function; without it the method would call itself
  // without end.
  return data_channel::newLocalDataChannel(config);
}

}  // namespace zorva::rtc::data_channel
