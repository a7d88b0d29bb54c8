// The documentation routes: the API browser page and the OpenAPI document it reads.
#include "api/api.h"

namespace quarrow::api {
namespace {

// A whole HTML page held as a constant, sent unchanged by handleSwaggerUI, so no request changes
// its bytes. The "html" delimiter of the raw literal lets the page hold quotes and parentheses
// without escapes. The page takes its stylesheet and script from a public CDN, so the browser
// showing it must reach that host as well as the node. The inline script builds the API browser
// once the page has loaded and points it at '/openapi.yaml'. That path is absolute, so the browser
// fetches the document from the root of the same host and port, whatever path served the page.
// That fetch is why the document route must stay at exactly that path.
constexpr std::string_view kSwaggerPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <title>quarrow API</title>
  <link rel="stylesheet" href="https://cdn.jsdelivr.net/npm/swagger-ui-dist@5/swagger-ui.css">
  <style>
    body { margin: 0; padding: 0; }
    .swagger-ui .topbar { display: none; }
  </style>
</head>
<body>
  <div id="swagger-ui"></div>
  <script src="https://cdn.jsdelivr.net/npm/swagger-ui-dist@5/swagger-ui-bundle.js"></script>
  <script>
    window.onload = function () {
      window.ui = SwaggerUIBundle({
        url: '/openapi.yaml',
        dom_id: '#swagger-ui',
        deepLinking: true,
        presets: [SwaggerUIBundle.presets.apis],
        layout: "BaseLayout"
      });
    };
  </script>
</body>
</html>
)html";

// The OpenAPI 3.0.3 document describing the management API, kept as text in this file rather than
// built from the router's routes. Each route, field or answer changed in a handler must be changed
// here too. For example, StatusResponse lists status, version, uptime, runtimeVersion, zones and
// certificates in the order handleStatus inserts them into its ordered_json. Its uptime example
// "25h1m1s" is FormatUptime(90061): 90061/3600 = 25 hours, 90061/60 % 60 = 1 minute, 90061 % 60 =
// 1 second. ReloadResponse gives the counts as strings because reloadAnswer wraps them in
// intToString. YAML nesting rests on the two-space indentation inside this literal, so an edit
// that shifts it changes the document's meaning.
constexpr std::string_view kOpenAPI = R"yaml(openapi: 3.0.3
info:
  title: quarrow Management API
  description: REST API for centralized configuration management in cluster deployments.
  version: 1.0.0
servers:
  - url: http://{host}:{port}/api/v1
    description: The node's management API (plain HTTP)
    variables:
      host:
        default: localhost
        description: Host name or address of the node
      port:
        default: "8443"
        description: The node's apiPort
security:
  - bearerAuth: []
tags:
  - name: Status
    description: Node health and control
  - name: Zones
    description: Zone configuration management
  - name: Certificates
    description: TLS certificate management
  - name: Cache
    description: Cache management
  - name: Documentation
    description: This document and the API browser page
paths:
  /status:
    get:
      operationId: getStatus
      tags: [Status]
      summary: Node status
      responses:
        "200":
          description: The node is up
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/StatusResponse"
        "401":
          $ref: "#/components/responses/Unauthorized"
        "403":
          $ref: "#/components/responses/Forbidden"
  /reload:
    post:
      operationId: reload
      tags: [Status]
      summary: Reload zones and certificates from disk
      description: >-
        Reads and compiles every zone and certificate file first. When one fails, nothing
        changes and the answer is 500; otherwise the new set replaces the old one at once.
      responses:
        "200":
          description: Reloaded
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/ReloadResponse"
        "401":
          $ref: "#/components/responses/Unauthorized"
        "403":
          $ref: "#/components/responses/Forbidden"
        "500":
          $ref: "#/components/responses/ServerError"
  /cache/purge:
    post:
      operationId: purgeCache
      tags: [Cache]
      summary: Purge cached objects
      requestBody:
        required: true
        content:
          application/json:
            schema:
              $ref: "#/components/schemas/PurgeRequest"
      responses:
        "200":
          description: Purged
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/PurgeResponse"
        "400":
          $ref: "#/components/responses/BadRequest"
        "401":
          $ref: "#/components/responses/Unauthorized"
        "403":
          $ref: "#/components/responses/Forbidden"
        "500":
          $ref: "#/components/responses/ServerError"
        "503":
          description: The node runs without a cache
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/ErrorResponse"
  /config/version:
    get:
      operationId: getConfigVersion
      tags: [Status]
      summary: Configuration version, to compare nodes
      responses:
        "200":
          description: The version and counts
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/ConfigVersionResponse"
        "401":
          $ref: "#/components/responses/Unauthorized"
        "403":
          $ref: "#/components/responses/Forbidden"
  /ech/config:
    get:
      operationId: getECHConfig
      tags: [Status]
      summary: The node's ECH configuration list
      responses:
        "200":
          description: The ECHConfigList and the number of keys loaded
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/ECHConfigResponse"
        "401":
          $ref: "#/components/responses/Unauthorized"
        "403":
          $ref: "#/components/responses/Forbidden"
  /zones:
    get:
      operationId: listZones
      tags: [Zones]
      summary: List zones
      responses:
        "200":
          description: Every zone
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/ZoneListResponse"
        "401":
          $ref: "#/components/responses/Unauthorized"
        "403":
          $ref: "#/components/responses/Forbidden"
    put:
      operationId: bulkReplaceZones
      tags: [Zones]
      summary: Replace all zones
      description: >-
        Every entry is checked and built before anything changes; the first failure answers 400
        and leaves the zones as they were. An empty list leaves the node without zones.
      parameters:
        - $ref: "#/components/parameters/persist"
      requestBody:
        required: true
        content:
          application/json:
            schema:
              type: array
              items:
                $ref: "#/components/schemas/ZoneRequest"
      responses:
        "200":
          description: Replaced
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/BulkResponse"
        "400":
          $ref: "#/components/responses/BadRequest"
        "401":
          $ref: "#/components/responses/Unauthorized"
        "403":
          $ref: "#/components/responses/Forbidden"
        "500":
          $ref: "#/components/responses/ServerError"
  /zones/{name}:
    parameters:
      - name: name
        in: path
        required: true
        description: Zone name
        schema:
          type: string
    get:
      operationId: getZone
      tags: [Zones]
      summary: Get one zone
      responses:
        "200":
          description: The zone
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/ZoneResponse"
        "401":
          $ref: "#/components/responses/Unauthorized"
        "403":
          $ref: "#/components/responses/Forbidden"
        "404":
          $ref: "#/components/responses/NotFound"
    put:
      operationId: putZone
      tags: [Zones]
      summary: Create or replace one zone
      description: A non-empty "zone" in the body wins over the name in the path.
      parameters:
        - $ref: "#/components/parameters/persist"
      requestBody:
        required: true
        content:
          application/json:
            schema:
              $ref: "#/components/schemas/ZoneRequest"
      responses:
        "200":
          description: Created or replaced
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/MessageResponse"
        "400":
          $ref: "#/components/responses/BadRequest"
        "401":
          $ref: "#/components/responses/Unauthorized"
        "403":
          $ref: "#/components/responses/Forbidden"
        "500":
          $ref: "#/components/responses/ServerError"
    delete:
      operationId: deleteZone
      tags: [Zones]
      summary: Delete one zone
      parameters:
        - $ref: "#/components/parameters/persist"
      responses:
        "200":
          description: Deleted
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/MessageResponse"
        "401":
          $ref: "#/components/responses/Unauthorized"
        "403":
          $ref: "#/components/responses/Forbidden"
        "404":
          $ref: "#/components/responses/NotFound"
  /certificates:
    get:
      operationId: listCertificates
      tags: [Certificates]
      summary: List certificates
      responses:
        "200":
          description: Every certificate's id and names; keys and bodies are never returned
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/CertificateListResponse"
        "401":
          $ref: "#/components/responses/Unauthorized"
        "403":
          $ref: "#/components/responses/Forbidden"
    put:
      operationId: bulkReplaceCertificates
      tags: [Certificates]
      summary: Replace all certificates
      description: >-
        With persist, every certificate file of the directory is removed first, those written
        by ACME included.
      parameters:
        - $ref: "#/components/parameters/persist"
      requestBody:
        required: true
        content:
          application/json:
            schema:
              type: array
              items:
                $ref: "#/components/schemas/CertificateRequest"
      responses:
        "200":
          description: Replaced
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/BulkResponse"
        "400":
          $ref: "#/components/responses/BadRequest"
        "401":
          $ref: "#/components/responses/Unauthorized"
        "403":
          $ref: "#/components/responses/Forbidden"
        "500":
          $ref: "#/components/responses/ServerError"
  /certificates/{id}:
    parameters:
      - name: id
        in: path
        required: true
        description: Certificate id (its file name without ".json")
        schema:
          type: string
    get:
      operationId: getCertificate
      tags: [Certificates]
      summary: Get one certificate's id and names
      responses:
        "200":
          description: The certificate
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/CertificateResponse"
        "401":
          $ref: "#/components/responses/Unauthorized"
        "403":
          $ref: "#/components/responses/Forbidden"
        "404":
          $ref: "#/components/responses/NotFound"
    put:
      operationId: putCertificate
      tags: [Certificates]
      summary: Create or replace one certificate
      description: A non-empty "id" in the body wins over the id in the path.
      parameters:
        - $ref: "#/components/parameters/persist"
      requestBody:
        required: true
        content:
          application/json:
            schema:
              $ref: "#/components/schemas/CertificateRequest"
      responses:
        "200":
          description: Created or replaced
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/MessageResponse"
        "400":
          $ref: "#/components/responses/BadRequest"
        "401":
          $ref: "#/components/responses/Unauthorized"
        "403":
          $ref: "#/components/responses/Forbidden"
        "500":
          $ref: "#/components/responses/ServerError"
    delete:
      operationId: deleteCertificate
      tags: [Certificates]
      summary: Delete one certificate
      parameters:
        - $ref: "#/components/parameters/persist"
      responses:
        "200":
          description: Deleted
          content:
            application/json:
              schema:
                $ref: "#/components/schemas/MessageResponse"
        "401":
          $ref: "#/components/responses/Unauthorized"
        "403":
          $ref: "#/components/responses/Forbidden"
        "404":
          $ref: "#/components/responses/NotFound"
  /:
    servers:
      - url: http://{host}:{port}
        variables:
          host:
            default: localhost
          port:
            default: "8443"
    get:
      operationId: getAPIBrowser
      tags: [Documentation]
      summary: The API browser page; every other unknown path fetched with GET answers it too
      security: []
      responses:
        "200":
          description: HTML page
          content:
            text/html:
              schema:
                type: string
        "403":
          $ref: "#/components/responses/Forbidden"
  /openapi.yaml:
    servers:
      - url: http://{host}:{port}
        variables:
          host:
            default: localhost
          port:
            default: "8443"
    get:
      operationId: getOpenAPIDocument
      tags: [Documentation]
      summary: This document
      security: []
      responses:
        "200":
          description: The OpenAPI document
          content:
            application/yaml:
              schema:
                type: string
        "403":
          $ref: "#/components/responses/Forbidden"
components:
  securitySchemes:
    bearerAuth:
      type: http
      scheme: bearer
      description: API token configured via `apiToken` in config.yaml
  parameters:
    persist:
      name: persist
      in: query
      required: false
      description: If true, persist changes to disk
      schema:
        type: boolean
        default: false
  responses:
    BadRequest:
      description: The request body or its values are invalid
      content:
        application/json:
          schema:
            $ref: "#/components/schemas/ErrorResponse"
    Unauthorized:
      description: Missing, malformed or wrong bearer token (plain text "Unauthorized")
      content:
        text/plain:
          schema:
            type: string
            example: Unauthorized
    Forbidden:
      description: The client's address is not in the allow-list (plain text "Forbidden")
      content:
        text/plain:
          schema:
            type: string
            example: Forbidden
    NotFound:
      description: No such zone or certificate
      content:
        application/json:
          schema:
            $ref: "#/components/schemas/ErrorResponse"
    ServerError:
      description: The change was applied in memory but could not be written, or the operation failed
      content:
        application/json:
          schema:
            $ref: "#/components/schemas/ErrorResponse"
  schemas:
    ErrorResponse:
      type: object
      required: [error]
      properties:
        error:
          type: string
          example: zone not found
    MessageResponse:
      type: object
      required: [message]
      properties:
        message:
          type: string
          example: zone created/updated
        zone:
          type: string
          description: The zone concerned (zone routes)
        id:
          type: string
          description: The certificate concerned (certificate routes)
    BulkResponse:
      type: object
      required: [count, message]
      properties:
        count:
          type: integer
          example: 2
        message:
          type: string
          example: all zones replaced
    StatusResponse:
      type: object
      required: [status, version, uptime, runtimeVersion, zones, certificates]
      properties:
        status:
          type: string
          enum: [healthy]
        version:
          type: string
          description: Build version, "dev" when none was set
        uptime:
          type: string
          example: 25h1m1s
        runtimeVersion:
          type: string
          description: Version of the tool chain that built the program
        zones:
          type: integer
        certificates:
          type: integer
    ReloadResponse:
      type: object
      required: [certs, message, zones]
      properties:
        certs:
          type: string
          description: Number of certificates after the reload, as decimal text
          example: "3"
        message:
          type: string
          example: reload complete
        zones:
          type: string
          description: Number of zones after the reload, as decimal text
          example: "5"
    ConfigVersionResponse:
      type: object
      required: [version, lastModified, zonesCount, certsCount]
      properties:
        version:
          type: integer
          format: int64
          description: Raised by every change of zones or certificates; 0 at start
        lastModified:
          type: integer
          format: int64
          description: Unix time in seconds of the last change; 0 when there was none
        zonesCount:
          type: integer
        certsCount:
          type: integer
    ECHConfigResponse:
      type: object
      required: [configList, keyCount]
      properties:
        configList:
          type: string
          format: byte
          description: The node's ECHConfigList, base64
        keyCount:
          type: integer
    Upstream:
      type: object
      required: [server, port]
      properties:
        server:
          type: string
          example: origin.example.com
        port:
          type: integer
          example: 443
        scheme:
          type: string
          enum: [http, https]
          description: Omitted or empty means https
        insecure:
          type: boolean
          description: Do not verify the origin's TLS certificate
        weight:
          type: integer
          description: Balancer weight; omitted when 0
    Condition:
      type: object
      properties:
        selector:
          type: string
          enum: [ip, asn, path, default, location, userAgent, reputation]
        pattern:
          type: string
        negate:
          type: boolean
    ConditionGroup:
      type: object
      properties:
        match:
          type: string
          description: '"any", or anything else for all'
        negate:
          type: boolean
        conditions:
          type: array
          items:
            $ref: "#/components/schemas/Condition"
    Rule:
      type: object
      properties:
        type:
          type: string
          enum: [access, cache, ratelimit, bandwidth]
        action:
          type: string
          description: allow, block or verification for access rules; cache for cache rules
        conditionGroups:
          type: array
          items:
            $ref: "#/components/schemas/ConditionGroup"
        conditionGroupMatch:
          type: string
        ratelimit:
          type: integer
          description: Requests per calendar minute
        bandwidthLimit:
          type: integer
          description: Bytes per second
        cacheTTL:
          type: integer
          description: Seconds
        queryMode:
          type: string
          enum: [ignore, sort, full]
    ZoneRequest:
      type: object
      required: [domains, upstreams]
      properties:
        zone:
          type: string
          description: Zone name; required in bulk lists
          example: example
        domains:
          type: array
          items:
            type: string
          example: [example.com, "*.example.com"]
        upstreams:
          type: array
          items:
            $ref: "#/components/schemas/Upstream"
        rules:
          type: array
          items:
            $ref: "#/components/schemas/Rule"
    ZoneResponse:
      type: object
      properties:
        zone:
          type: string
        domains:
          type: array
          items:
            type: string
        upstreams:
          type: array
          items:
            $ref: "#/components/schemas/Upstream"
    ZoneListResponse:
      type: object
      properties:
        zones:
          type: array
          items:
            $ref: "#/components/schemas/ZoneResponse"
    CertificateRequest:
      type: object
      required: [domains, certificate, privateKey]
      properties:
        id:
          type: string
          description: Certificate id; required in bulk lists
        domains:
          type: array
          items:
            type: string
        certificate:
          type: string
          description: PEM, the leaf certificate first, then the chain
        privateKey:
          type: string
          description: PEM private key of the leaf
    CertificateResponse:
      type: object
      properties:
        id:
          type: string
        domains:
          type: array
          items:
            type: string
    CertificateListResponse:
      type: object
      properties:
        certificates:
          type: array
          items:
            $ref: "#/components/schemas/CertificateResponse"
    PurgeRequest:
      type: object
      required: [type]
      properties:
        type:
          type: string
          enum: [all, zone, path, file]
          description: >-
            all: everything; zone and path: every object whose cache key begins with value;
            file: the objects of the given keys
        value:
          description: A non-empty text for zone and path; a text or a list of texts for file
          oneOf:
            - type: string
            - type: array
              items:
                type: string
    PurgeResponse:
      type: object
      required: [status]
      properties:
        status:
          type: string
          enum: [success]
)yaml";

}  // namespace

// Hands out the document without copying it. The view points into a string literal with static
// storage, so it stays valid for the whole run of the program. It shows the same bytes that
// handleOpenAPISpec sends, so the two can never differ.
std::string_view OpenAPIDocument() { return kOpenAPI; }

// Sends the browser page with status 200 whatever the request holds; the request is not read. The
// parameters come in the order (writer, request) and there is no PathValues, while RouteHandler
// expects (request, writer, path values). So this function cannot be handed straight to
// Router::Handle; it has to be wrapped so the arguments are put in that order. The body write is
// awaited and its result cast to void, so the handler ends the same way whether or not the page
// reached the client.
awaitable<void> handleSwaggerUI(net::http::ResponseWriter& w, net::http::Request&) {
  // The header values are set first, then the status, then the body, the same order
  // handleOpenAPISpec keeps. The charset named here matches the page's own meta charset, so the
  // browser reads the text the same way from either source.
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // The page is a constant, so there is no failing case and the status is always 200. The body
  // follows as a single write of the whole literal.
  w.WriteHeader(200);
  (void)co_await w.Write(kSwaggerPage);
}

// Sends kOpenAPI, the text OpenAPIDocument also returns, with status 200 and without reading the
// request. Like handleSwaggerUI it takes (writer, request), so it needs the same wrapping before
// it can be registered as a RouteHandler. The document declares an empty security list for this
// path and for "/", which overrides its global bearerAuth entry. So a client reading the document
// is told that it can fetch the browser page and the document itself without a token. The body
// write's result is discarded in the same way as on the page route.
awaitable<void> handleOpenAPISpec(net::http::ResponseWriter& w, net::http::Request&) {
  w.Header().Set("Content-Type", "application/yaml");
  // Lets scripts on a page from any other origin read this answer in a browser, for example an API
  // browser hosted somewhere else that loads this node's document. The page from handleSwaggerUI
  // does not need it, because it fetches '/openapi.yaml' from its own origin. Only this route sets
  // the header; the HTML page is sent without it.
  w.Header().Set("Access-Control-Allow-Origin", "*");
  // Always 200, like the page route. There is no query, path value or state that selects another
  // answer, so every request to this route gets the same headers and the same body.
  w.WriteHeader(200);
  (void)co_await w.Write(kOpenAPI);
}

}  // namespace quarrow::api
