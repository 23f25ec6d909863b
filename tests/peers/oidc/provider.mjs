// A standard OpenID provider on loopback for the sign-in tests: the
// authorization-code flow with PKCE S256, the program's two clients (the
// browser sign-in's registered with its secret in the form, and held to it;
// the pasted-code one's with HTTP Basic), rotated and revocable refresh
// tokens. Interactions finish by
// themselves with a fixed account and a grant of what was asked, so a
// "browser" only has to follow redirects with a cookie jar.
//
//   node provider.mjs --port N [--email-at id-token|userinfo]
//                     [--refresh-tokens yes|no] [--id-token-ttl SECONDS]
//
// Port 0 picks a free one. Prints "READY <issuer>" once it listens, and
// "TOKEN <grant_type> <status> <error>" after every call to the token
// endpoint. Ends on SIGTERM or SIGINT.
import http from 'node:http';
import { parseArgs } from 'node:util';

import Provider from 'oidc-provider';

const { values: options } = parseArgs({
  options: {
    port: { type: 'string' },
    'email-at': { type: 'string', default: 'id-token' },
    'refresh-tokens': { type: 'string', default: 'yes' },
    'id-token-ttl': { type: 'string', default: '3600' },
  },
});
if (options.port === undefined) {
  console.error('usage: node provider.mjs --port N [options]');
  process.exit(2);
}

// What the program asks for besides "openid", as it asks the default provider.
const EMAIL_SCOPE = 'https://www.googleapis.com/auth/userinfo.email';
const ACCOUNT = 'builder-1';
const EMAIL = 'builder@acme.example';

const CLIENTS = {
  loopback: { id: 'vyra-loopback.test', secret: 'loopback-secret-0123456789' },
  codepage: { id: 'vyra-codepage.test', secret: 'codepage-secret-0123456789' },
};

// The client id of HTTP Basic credentials, form-decoded as RFC 6749 2.3.1
// has them; undefined without any.
function basicClientId(ctx) {
  const [scheme, encoded] = (ctx.get('authorization') || '').split(' ');
  if (!scheme || scheme.toLowerCase() !== 'basic' || !encoded) return undefined;
  const pair = Buffer.from(encoded, 'base64').toString('utf8');
  try {
    return decodeURIComponent(pair.slice(0, pair.indexOf(':')).replace(/\+/g, ' '));
  } catch {
    return undefined;
  }
}

const server = http.createServer();
server.listen(Number(options.port), '127.0.0.1', () => {
  const { port } = server.address();
  const issuer = `http://127.0.0.1:${port}`;
  const provider = new Provider(issuer, {
    clients: [
      {
        client_id: CLIENTS.loopback.id,
        client_secret: CLIENTS.loopback.secret,
        application_type: 'native',
        // A native client's loopback address matches on any port.
        redirect_uris: ['http://localhost:8085'],
        token_endpoint_auth_method: 'client_secret_post',
        grant_types: ['authorization_code', 'refresh_token'],
        response_types: ['code'],
      },
      {
        client_id: CLIENTS.codepage.id,
        client_secret: CLIENTS.codepage.secret,
        redirect_uris: [`${issuer}/authcode.html`],
        token_endpoint_auth_method: 'client_secret_basic',
        grant_types: ['authorization_code', 'refresh_token'],
        response_types: ['code'],
      },
    ],
    // The program adds these paths to its accounts and token addresses.
    routes: {
      authorization: '/o/oauth2/auth/oauthchooseaccount',
      token: '/token',
      revocation: '/revoke',
      userinfo: '/userinfo',
      jwks: '/jwks',
    },
    scopes: ['openid', 'offline_access', EMAIL_SCOPE],
    claims: { openid: ['sub'], [EMAIL_SCOPE]: ['email', 'email_verified'] },
    // true: the address asked for by scope is served only at userinfo.
    conformIdTokenClaims: options['email-at'] === 'userinfo',
    pkce: { methods: ['S256'], required: () => true },
    features: {
      devInteractions: { enabled: false },
      revocation: { enabled: true },
      userinfo: { enabled: true },
    },
    // The program asks for offline access the default provider's way, which
    // a standard provider does not know; this one is set to grant it anyway
    // unless told not to.
    issueRefreshToken: async (ctx, client) =>
      options['refresh-tokens'] === 'yes' && client.grantTypeAllowed('refresh_token'),
    rotateRefreshToken: true,
    ttl: {
      AccessToken: 3600,
      AuthorizationCode: 60,
      Grant: 86400,
      IdToken: Number(options['id-token-ttl']),
      Interaction: 600,
      RefreshToken: 86400,
      Session: 86400,
    },
    findAccount: async (ctx, id) => ({
      accountId: id,
      claims: async () => ({ sub: id, email: EMAIL, email_verified: true }),
    }),
    interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
    cookies: { keys: ['vyra-test-cookie-key'] },
  });
  provider.proxy = false;

  provider.use(async (ctx, next) => {
    const interaction = ctx.path.match(/^\/interaction\/[^/]+$/);
    if (interaction) {
      // The user signs in and agrees to everything asked, at once.
      const details = await provider.interactionDetails(ctx.req, ctx.res);
      const { params } = details;
      const grant = details.grantId
        ? await provider.Grant.find(details.grantId)
        : new provider.Grant({ accountId: ACCOUNT, clientId: params.client_id });
      if (params.scope) grant.addOIDCScope(params.scope);
      const grantId = await grant.save();
      const to = await provider.interactionResult(
        ctx.req,
        ctx.res,
        { login: { accountId: ACCOUNT }, consent: { grantId } },
        { mergeWithLastSubmission: false },
      );
      ctx.redirect(to);
      return;
    }
    let refusedGrantType;
    if (ctx.path === '/token' && basicClientId(ctx) === CLIENTS.loopback.id) {
      // This provider holds each client to the authentication method it
      // registered, as strict ones do; on its own it would take either.
      let body = '';
      for await (const chunk of ctx.req) body += chunk;
      refusedGrantType = new URLSearchParams(body).get('grant_type') ?? '-';
      ctx.status = 401;
      ctx.set('WWW-Authenticate', 'Basic realm="token"');
      ctx.body = {
        error: 'invalid_client',
        error_description: 'the client authenticates with client_secret_post only',
      };
    } else {
      await next();
    }
    if (ctx.path === '/token') {
      const grantType = refusedGrantType ?? ctx.oidc?.params?.grant_type ?? '-';
      const error = ctx.body && typeof ctx.body === 'object' ? ctx.body.error ?? '-' : '-';
      console.log(`TOKEN ${grantType} ${ctx.status} ${error}`);
    }
  });

  server.on('request', provider.callback());
  console.log(`READY ${issuer}`);
});

for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => {
    server.close();
    server.closeAllConnections?.();
    process.exit(0);
  });
}
