// Validates an OpenAPI document against the OpenAPI 3.0 schema (and resolves every $ref), then
// prints its operations as JSON lines "METHOD path" for the caller to compare with the server.
const SwaggerParser = require("@apidevtools/swagger-parser");

const methods = ["get", "put", "post", "delete", "options", "head", "patch", "trace"];

SwaggerParser.validate(process.argv[2])
  .then((api) => {
    const ops = [];
    for (const [path, item] of Object.entries(api.paths)) {
      const servers = item.servers || api.servers;
      for (const m of methods) {
        if (item[m]) ops.push({ method: m.toUpperCase(), path, server: servers[0].url });
      }
    }
    console.log(JSON.stringify({ openapi: api.openapi, operations: ops }));
  })
  .catch((err) => {
    console.error(String(err));
    process.exit(1);
  });
