/*
 * Builds the collector's YAML configuration by joining constant text fragments in a fixed order,
 * with one flag choosing between the variants with and without bearer authentication. The
 * fragments are cut in the middle of YAML blocks, so each one relies on the indentation and the
 * line feed that the one before it leaves behind. No value is substituted here, and the same flag
 * always gives the same bytes.
 */
#include "config/generator.hpp"

#include <string_view>

namespace orvane::config {
namespace {

// The document is six pieces; the first, third and fifth depend on whether a
// gateway token is configured, the others never change. Keeping the pieces as
// whole texts (rather than emitting YAML from a tree) keeps the layout,
// comments and quoting exactly as operators expect to read them on the host.

constexpr std::string_view kExtensionsWithoutToken = R"yaml(extensions:
  health_check:
    endpoint: 0.0.0.0:13133
)yaml";

// The name bearertokenauth is repeated in the exporter's auth block and in the service's extension
// list; renaming it here means renaming it in both.
constexpr std::string_view kExtensionsWithToken = R"yaml(extensions:
  health_check:
    endpoint: 0.0.0.0:13133
  bearertokenauth:
    token: "${GATEWAY_TOKEN}"
)yaml";

// The raw string opens with a line feed, which leaves a blank line after the extensions. It stops
// inside the otlphttp mapping, so whatever is appended next must be indented by four spaces to
// stay a setting of that exporter. A batch leaves once 100 items are waiting or after 30 seconds,
// whichever comes first. The memory limiter starts refusing data at 600 - 200 = 400 MiB, its soft
// limit. The three resource processors differ mainly in the job label, which tells host metrics,
// journal logs and process logs apart at the receiving end.
constexpr std::string_view kReceiversProcessorsExporterHead = R"yaml(
receivers:
  hostmetrics:
    collection_interval: 30s
    scrapers:
      cpu:
        metrics:
          system.cpu.utilization:
            enabled: true
      disk:
      load:
      filesystem:
        metrics:
          system.filesystem.utilization:
            enabled: true
      memory:
        metrics:
          system.memory.utilization:
            enabled: true
      network:
      paging:
      processes:
      process:
        # The following flags avoid noisy logs when some /proc fields cannot be read
        mute_process_name_error: true
        mute_process_exe_error: true
        mute_process_io_error: true
        mute_process_user_error: true

        # Optional: name the key metrics needed for the CSV explicitly
        metrics:
          process.cpu.utilization:
            enabled: true
          process.memory.usage:
            enabled: true
          process.memory.virtual:
            enabled: true
          process.disk.io:
            enabled: true
          process.threads:
            enabled: true

        # IMPORTANT: control metric cardinality. Per-process metrics multiply
        # with every process on the host; uncomment this filter to keep only
        # these processes:
        # include:
        #   match_type: regexp
        #   names: ["kubelet", "containerd", "dockerd", "etcd", "kube.*"]

  # Custom metrics for the host name and the cluster name, with the organizational unit label
  prometheus/custom:
    config:
      scrape_configs:
      - job_name: 'custom-metrics'
        scrape_interval: 60s
        static_configs:
        - targets: ['127.0.0.1:9999']

  # Journal logs, read directly from the systemd journal
  journald:
    directory: /var/log/journal
    priority: info

  # Process data, written as JSON, read as logs
  filelog/process:
    include:
      - /var/log/otel-collector/process-metrics.log
    start_at: end
    operators:
      - type: json_parser
        timestamp:
          parse_from: attributes.timestamp
          layout: '%Y-%m-%dT%H:%M:%SZ'

processors:
  batch:
    send_batch_size: 100
    timeout: 30s

  memory_limiter:
    check_interval: 5s
    limit_mib: 600
    spike_limit_mib: 200

  resource:
    attributes:
    - key: instance
      value: ${HOSTNAME}
      action: upsert
    - key: hostname
      value: ${HOSTNAME}
      action: upsert
    - key: job
      value: otel-hostmetrics
      action: upsert
    - key: ou
      value: ${OU}
      action: upsert
    - key: entity_id
      value: ${ENTITY_ID}
      action: upsert
    - key: agent_type
      value: systemd
      action: upsert

  resource/logs:
    attributes:
    - key: hostname
      value: ${HOSTNAME}
      action: upsert
    - key: ou
      value: ${OU}
      action: upsert
    - key: job
      value: otel-journalctl-logs
      action: upsert
    - key: entity_id
      value: ${ENTITY_ID}
      action: upsert
    - key: agent_type
      value: systemd
      action: upsert

  resource/process:
    attributes:
    - key: hostname
      value: ${HOSTNAME}
      action: upsert
    - key: ou
      value: ${OU}
      action: upsert
    - key: job
      value: otel-process-metrics
      action: upsert
    - key: entity_id
      value: ${ENTITY_ID}
      action: upsert
    - key: log_type
      value: process_metrics
      action: upsert
    - key: agent_type
      value: systemd
      action: upsert

exporters:
  # Send all telemetry to the gateway collector over HTTPS
  otlphttp:
    endpoint: ${GATEWAY_OTLP_ENDPOINT}
)yaml";

// Starts directly with its indentation, without a leading line feed, because it continues the
// otlphttp mapping right below the endpoint.
constexpr std::string_view kExporterAuth = R"yaml(    auth:
      authenticator: bearertokenauth
)yaml";

// Finishes the exporter and opens the service mapping, which the two fragments after it fill in at
// two spaces. A failed send is retried after about 5 seconds at first, then at growing intervals
// of up to about 30 seconds, and its data is dropped after 5 minutes. Meanwhile up to 2000 batches
// can wait in the queue.
constexpr std::string_view kExporterTailServiceHead = R"yaml(    timeout: 30s
    retry_on_failure:
      enabled: true
      initial_interval: 5s
      max_interval: 30s
      max_elapsed_time: 5m
    sending_queue:
      enabled: true
      num_consumers: 4
      queue_size: 2000

service:
  telemetry:
    metrics:
      address: 0.0.0.0:8888

)yaml";

// The collector starts only the extensions listed here, so defining one at the top of the document
// is not enough.
constexpr std::string_view kServiceExtensionsWithoutToken = "  extensions: [health_check]\n";
constexpr std::string_view kServiceExtensionsWithToken = "  extensions: [health_check, bearertokenauth]\n";

// Each name must match a component defined above, or the collector refuses to start. The resource
// processor runs before batch, so items are labelled before they are grouped.
constexpr std::string_view kPipelines = R"yaml(
  pipelines:
    # Host metrics
    metrics:
      receivers: [hostmetrics]
      processors: [resource, batch, memory_limiter]
      exporters: [otlphttp]

    # Custom metrics
    metrics/custom:
      receivers: [prometheus/custom]
      processors: [resource, batch, memory_limiter]
      exporters: [otlphttp]

    # Journal logs
    logs:
      receivers: [journald]
      processors: [resource/logs, batch, memory_limiter]
      exporters: [otlphttp]

    # Process metrics as logs
    logs/process:
      receivers: [filelog/process]
      processors: [resource/process, batch, memory_limiter]
      exporters: [otlphttp]
)yaml";

}  // namespace

std::string GenerateOtelConfig(bool token_configured) {
  std::string document;
  // Sized for the longer variant, so neither variant reallocates. With a token the sum is exact;
  // without one, 49 + 47 + 17 = 113 bytes stay spare.
  document.reserve(kExtensionsWithToken.size() + kReceiversProcessorsExporterHead.size() + kExporterAuth.size() +
                   kExporterTailServiceHead.size() + kServiceExtensionsWithToken.size() + kPipelines.size());
  document += token_configured ? kExtensionsWithToken : kExtensionsWithoutToken;
  document += kReceiversProcessorsExporterHead;
  if (token_configured) document += kExporterAuth;
  document += kExporterTailServiceHead;
  // Must follow the same flag as the two choices above: an authenticator that is not listed here
  // would not be found when the exporter starts.
  document += token_configured ? kServiceExtensionsWithToken : kServiceExtensionsWithoutToken;
  document += kPipelines;
  return document;
}

}  // namespace orvane::config
